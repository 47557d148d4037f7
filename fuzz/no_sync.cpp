// Linked into every fuzz target: a fuzzing process has no crash to survive, and syncing
// each settings write, audit row or atomic replacement to disk held the targets that
// write real files to a few hundred runs a second. Everything else about those writes
// (temporary files, renames, modes) still runs as it does for users.
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }
