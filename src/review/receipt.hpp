// The plain-text action receipt of one event, shown in the viewer's event detail.
#pragma once

#include <string>

#include "review/event_review.hpp"

namespace ostrel::appapi {

// Fourteen lines (thirteen without an enforcement gap), each ending in a line feed;
// the record's texts are written as they are, without escaping. Cannot fail.
std::string render_receipt_text(const event_review::EventDetailRecord& detail);

}  // namespace ostrel::appapi
