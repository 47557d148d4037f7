# Install-time script: makes each directory of OSTREL_INSTALL_DIRS (relative to the
# prefix, under DESTDIR) with every missing ancestor, each made 0755 whatever the
# installer's umask. Directories that exist already are left as they are.
foreach(dir IN LISTS OSTREL_INSTALL_DIRS)
  if(IS_ABSOLUTE "${dir}")
    set(at "$ENV{DESTDIR}${dir}")
  else()
    set(at "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(missing "")
  while(NOT EXISTS "${at}")
    list(PREPEND missing "${at}")
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  foreach(each IN LISTS missing)
    file(MAKE_DIRECTORY "${each}")
    file(CHMOD "${each}" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endforeach()
