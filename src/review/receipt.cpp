/*
 * Builds the receipt by appending one labelled line after another to a single string, straight
 * from the event record, with fixed words in place of absent optional values.
 */
#include "review/receipt.hpp"

#include "model/stored_time.hpp"

namespace ostrel::appapi {

std::string render_receipt_text(const event_review::EventDetailRecord& detail) {
  std::string out = "Ostrel action receipt\n";
  out += "agent: " + detail.agent_kind + " via " + detail.integration + "\n";
  out += "action: " + detail.action_type + "\n";
  out += "target/command: ";
  if (detail.tool_name) out += *detail.tool_name + ": ";
  out += detail.target.value_or("(no target recorded)") + "\n";
  out += "sanitization: shown as stored; secrets redacted (best-effort), raw payloads not stored\n";
  out += "status: " + detail.status + "\n";
  out += "effective decision: " + detail.effective_decision.value_or("none") + "\n";
  out += "matched rule: ";
  // No rules print "none"; two ids r1 and r2 print "r1, r2".
  if (detail.policy_rule_ids.empty()) out += "none";
  for (std::size_t i = 0; i < detail.policy_rule_ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += detail.policy_rule_ids[i];
  }
  out += "\n";
  out += "reason: " + detail.decision_reason.value_or("none") + "\n";
  // The flag alone decides whether this line appears: a note without the flag is not printed, and
  // a flag without a note gets the default wording.
  if (detail.enforcement_gap) {
    out +=
        "enforcement gap: " + detail.enforcement_note.value_or("would enforce differently") + "\n";
  }
  out += "event: " + detail.event_id + "\n";
  // The stored text follows the humanized time, so the line can still be matched to the log
  // record.
  out += "time: " + config::humanize_stored_timestamp(detail.timestamp) +
         " (stored in the local audit log as: " + detail.timestamp + ")\n";
  out += "scope: recorded locally on 127.0.0.1; no telemetry or cloud upload\n";
  out += "boundary: cooperative tool-call guard, not whole-machine or tamper-proof enforcement\n";
  return out;
}

}  // namespace ostrel::appapi
