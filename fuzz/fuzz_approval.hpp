// The approval answers a fuzz target lets its input choose.
#pragma once

#include <cstdint>

#include "decision/approval.hpp"

namespace ostrel::fuzz {

// By `choice` modulo 4: approved, denied, no response, unavailable.
inline approval::ApprovalResponse chosen_answer(std::uint8_t choice) {
  switch (choice % 4) {
    case 0:
      return approval::ApprovalResponse::approved();
    case 1:
      return approval::ApprovalResponse::denied();
    case 2:
      return approval::ApprovalResponse::no_response();
    default:
      return approval::ApprovalResponse::unavailable();
  }
}

}  // namespace ostrel::fuzz
