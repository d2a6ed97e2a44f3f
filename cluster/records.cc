/*
 * Turns node and live records into JSON objects and back; parsing ignores unknown members and
 * returns false on bad input.
 */
#include "cluster/records.h"

#include <nlohmann/json.hpp>

namespace pindrel::cluster {

using json = nlohmann::json;

std::string record_text(const NodeRecord& r) {
  // Each pair starts with a string, so the list becomes an object, not an array; dump() throws on
  // invalid UTF-8.
  return json{{"id", r.id},
              {"address", r.address},
              {"epoch", r.epoch},
              {"version", r.version},
              {"switched_us", r.switched_us}}
      .dump();
}

std::string record_text(const LiveRecord& r) {
  return json{
      {"epoch", r.epoch}, {"version", r.version}, {"manifest", r.manifest}, {"shards", r.shards}}
      .dump();
}

bool record_parse(std::string_view text, NodeRecord* r) {
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    r->id = j.at("id").get<std::string>();
    r->address = j.at("address").get<std::string>();
    // The default covers only an absent member: one of the wrong type throws, and *r keeps the
    // fields set before it.
    r->epoch = j.value("epoch", uint64_t{0});
    r->version = j.value("version", "");
    r->switched_us = j.value("switched_us", int64_t{0});
  } catch (const json::exception&) {
    return false;
  }
  return true;
}

bool record_parse(std::string_view text, LiveRecord* r) {
  // Malformed text gives a discarded value instead of throwing, which is_object() then rejects.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  try {
    r->epoch = j.at("epoch").get<uint64_t>();
    r->version = j.at("version").get<std::string>();
    r->manifest = j.value("manifest", "");
    r->shards = j.value("shards", uint32_t{0});
  } catch (const json::exception&) {
    return false;
  }
  // A refusal here leaves *r already overwritten.
  return r->epoch > 0 && !r->version.empty();
}

}  // namespace pindrel::cluster
