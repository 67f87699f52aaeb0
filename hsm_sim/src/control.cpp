// The control socket: one JSON request per line, one JSON answer per line (see README.md).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>
#include <nlohmann/json.hpp>

#include "admin_state.h"
#include "connection.h"
#include "control_keys.h"
#include "key_store.h"
#include "sim_internal.h"

namespace hsm_sim {

namespace {

using nlohmann::json;

// Writes two lowercase digits per byte, high nibble first: 0xAF gives index 10 and then 15, so
// "af". An empty span gives an empty string.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Reverses hex() and takes upper-case digits too. "3f" becomes 3 << 4 | 15, which is 63. An odd
// length or any other character gives nullopt, while an empty string is valid and gives an empty
// vector, so callers must test the optional and not the size.
std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Builds the JSON form of one trace entry. The message fields appear only for "message" events,
// and data, key_extension, keys, contexts and note are left out when empty or zero, so a reader of
// the answer must treat a missing key as "none". With with_data false the payload hex is dropped
// and the rest stays.
json trace_json(const TraceEntry& e, bool with_data = true) {
  json j = {{"seq", e.seq}, {"conn", e.conn}, {"event", e.event}};
  if (e.event == "message") {
    j["msg_type"] = e.msg_type;
    j["opcode"] = e.opcode;
    j["e2e_msg"] = e.e2e_msg;
    j["command_type"] = e.command_type;
    j["param1"] = e.param1;
    j["param2"] = e.param2;
    j["in_len"] = e.in_len;
    j["status"] = e.status;
    j["replied"] = e.replied;
    if (with_data && !e.data.empty()) j["data"] = hex(e.data);
    if (e.key_extension != 0) j["key_extension"] = e.key_extension;
    if (!e.keys.empty()) j["keys"] = e.keys;
    if (!e.contexts.empty()) j["contexts"] = e.contexts;
  }
  if (!e.note.empty()) j["note"] = e.note;
  return j;
}

// Which trace entries a `trace` request wants. Numbers and texts may be given alone or as a list
// (any of them matches); the message fields (msg_type, opcode, e2e_msg, status, replied) match
// only "message" entries.
struct TraceFilter {
  // Not tested by match(): the trace command hands it to visit_trace as the starting point.
  // Likewise data and count_only shape the answer and have no part in choosing entries.
  uint64_t since = 0;
  std::vector<std::string> events;
  std::vector<uint64_t> conns, msg_types, opcodes, e2e_msgs, statuses;
  std::optional<bool> replied;
  std::vector<std::string> notes;
  bool data = true;
  bool count_only = false;

  // An empty list sets no condition; values within one list are alternatives, and the different
  // fields must all agree. With opcodes {17, 20} and statuses {0}, a message with opcode 17 and
  // status 0 matches, and one with opcode 17 and status 5 does not.
  bool match(const TraceEntry& e) const {
    auto in = [](const auto& list, const auto& v) {
      return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
    };
    if (!in(events, e.event) || !in(conns, e.conn) || !in(notes, e.note)) return false;
    const bool message_fields = !msg_types.empty() || !opcodes.empty() || !e2e_msgs.empty() || !statuses.empty() ||
                                replied.has_value();
    if (!message_fields) return true;
    // The event test comes first because other events have no meaningful message fields: without
    // it, a filter on status 0 could pick up an entry that merely holds a zero there. The braces
    // widen each field to the element type of the lists.
    return e.event == "message" && in(msg_types, uint64_t{e.msg_type}) && in(opcodes, uint64_t{e.opcode}) &&
           in(e2e_msgs, uint64_t{e.e2e_msg}) && in(statuses, uint64_t{e.status}) &&
           (!replied || *replied == e.replied);
  }
};

// Turns the request into a filter, or returns nullopt with err set to the text for the client. A
// key that is absent leaves its default, which matches everything.
std::optional<TraceFilter> trace_filter_from_json(const json& j, std::string& err) {
  TraceFilter f;
  // A value alone or a non-empty list of values, all numbers (T uint64_t) or all texts.
  auto values = [&]<typename T>(const char* k, std::vector<T>& out) {
    if (!j.contains(k)) return true;
    constexpr bool text = std::is_same_v<T, std::string>;
    auto fits = [](const json& x) { return text ? x.is_string() : x.is_number_unsigned(); };
    const json& v = j[k];
    if (fits(v)) {
      out.push_back(v.get<T>());
      return true;
    }
    if (v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), fits)) {
      for (const json& x : v) out.push_back(x.get<T>());
      return true;
    }
    err = fmt::format("\"{}\" must be {}", k, text ? "a text or a list of texts" : "a number or a list of numbers");
    return false;
  };
  auto flag = [&](const char* k, bool& out) {
    if (!j.contains(k)) return true;
    if (!j[k].is_boolean()) {
      err = fmt::format("\"{}\" must be true or false", k);
      return false;
    }
    out = j[k].get<bool>();
    return true;
  };
  if (j.contains("since")) {
    if (!j["since"].is_number_unsigned()) {
      err = "\"since\" must be a sequence number";
      return std::nullopt;
    }
    f.since = j["since"].get<uint64_t>();
  }
  // The chain stops at the first check that fails, so err describes the first bad key in this
  // order.
  if (!values("event", f.events) || !values("note", f.notes) || !values("conn", f.conns) ||
      !values("msg_type", f.msg_types) || !values("opcode", f.opcodes) || !values("e2e_msg", f.e2e_msgs) ||
      !values("status", f.statuses) || !flag("data", f.data) || !flag("count", f.count_only))
    return std::nullopt;
  // Read through a local bool so that f.replied stays empty when the key is absent. An explicit
  // false asks for unanswered messages, which is different from not filtering at all.
  if (j.contains("replied")) {
    bool r = false;
    if (!flag("replied", r)) return std::nullopt;
    f.replied = r;
  }
  return f;
}

// Checks each option for type and range on its own and does not relate it to the action: a "delay"
// fault may also carry a "status". A missing action is looked up as an empty string and reported
// as unknown. An action that is not a string makes value() throw, which Simulator::control turns
// into an error answer.
std::optional<Fault> fault_from_json(const json& j, std::string& err) {
  Fault f;
  const std::string kind = j.value("action", std::string());
  static const std::map<std::string, Fault::Kind> kinds = {
      {"status", Fault::Kind::kStatus},   {"delay", Fault::Kind::kDelay},
      {"drop", Fault::Kind::kDrop},       {"silence", Fault::Kind::kSilence},
      {"version", Fault::Kind::kVersion}, {"short", Fault::Kind::kShort},
      {"malformed", Fault::Kind::kMalformed}, {"hold", Fault::Kind::kHold},
      {"defer", Fault::Kind::kDefer}};
  auto it = kinds.find(kind);
  if (it == kinds.end()) {
    err = "unknown action \"" + kind + "\"";
    return std::nullopt;
  }
  f.kind = it->second;
  // Leaves `out` untouched and succeeds when the key is absent, so the caller decides what absence
  // means. The type is tested before the value is read, and the limit makes the narrowing casts
  // after each call lossless.
  auto num = [&](const char* k, uint64_t max, uint64_t& out) {
    if (!j.contains(k)) return true;
    if (!j[k].is_number_unsigned() || j[k].get<uint64_t>() > max) {
      err = fmt::format("\"{}\" must be a number from 0 to {}", k, max);
      return false;
    }
    out = j[k].get<uint64_t>();
    return true;
  };
  uint64_t v = 0;
  // The contains() test keeps the optional field empty when the client names no message type;
  // otherwise the fault would be given type 0. The same holds for opcode and length.
  if (j.contains("msg_type")) {
    if (!num("msg_type", 255, v)) return std::nullopt;
    f.msg_type = static_cast<uint8_t>(v);
  }
  if (j.contains("opcode")) {
    if (!num("opcode", 65535, v)) return std::nullopt;
    f.opcode = static_cast<uint16_t>(v);
  }
  // v is shared by all the numeric options and num() does not write it for an absent key, so it
  // must be cleared first. Without this, a request with opcode 17 and no status would get status
  // 17.
  v = 0;
  if (!num("status", 0xFFFFFFFF, v)) return std::nullopt;
  f.status = static_cast<uint32_t>(v);
  if (j.contains("inner")) {
    if (!j["inner"].is_boolean()) {
      err = "\"inner\" must be true or false";
      return std::nullopt;
    }
    f.inner = j["inner"].get<bool>();
  }
  v = 0;
  if (!num("skip", 1000000, v)) return std::nullopt;
  f.skip = static_cast<uint32_t>(v);
  v = 0;
  if (!num("delay_ms", 600000, v)) return std::nullopt;
  f.delay_ms = static_cast<uint32_t>(v);
  if (j.contains("length")) {
    if (!num("length", 65535, v)) return std::nullopt;
    f.length = static_cast<uint32_t>(v);
  }
  if (j.contains("version")) {
    const json& ver = j["version"];
    if (!ver.is_array() || ver.size() != 2 || !ver[0].is_number_unsigned() ||
        !ver[1].is_number_unsigned() || ver[0].get<unsigned>() > 255 ||
        ver[1].get<unsigned>() > 255) {
      err = "\"version\" must be [major, minor]";
      return std::nullopt;
    }
    f.version_major = static_cast<uint8_t>(ver[0].get<unsigned>());
    f.version_minor = static_cast<uint8_t>(ver[1].get<unsigned>());
  }
  // Signed on purpose, since -1 is accepted beside the positive numbers. Zero and anything below
  // -1 are refused, and an absent key keeps the default of Fault.
  if (j.contains("count")) {
    if (!j["count"].is_number_integer() || j["count"].get<int64_t>() == 0 ||
        j["count"].get<int64_t>() < -1) {
      err = "\"count\" must be a positive number or -1";
      return std::nullopt;
    }
    f.count = j["count"].get<int64_t>();
  }
  return f;
}

// An object as the control socket shows it: handle, owners, lifetime and every attribute the
// node holds (never secret material).
json key_json(const keys::KeyObject& o) {
  json attrs = json::object();
  for (const auto& [type, v] : o.attrs.all()) {
    const keys::AttrInfo* info = keys::attribute_info(type);
    // An attribute type without a known name is still listed, under its number in hex: type 0x102
    // would appear as "0x102".
    const std::string name = info ? std::string(info->name) : fmt::format("0x{:x}", type);
    attrs[name] = keys::Attributes::text(v);
  }
  return json{{"handle", o.handle},
              {"class", o.object_class()},
              {"key_type", o.key_type()},
              {"token", o.token()},
              {"owner", o.owner},
              {"shared", o.shared},
              {"sessions", o.sessions},
              {"m_value", o.m_value},
              {"use_m_value", o.use_m_value},
              {"tombstoned", o.tombstoned},
              {"attributes", attrs}};
}

}  // namespace

// Returns an error text, or nullopt on success, which includes an empty path: then no socket is
// opened and no thread starts. The thread is started last, when both the listening socket and the
// stop pipe exist. After a failure, descriptors already opened stay in the members, where
// close_control finds them.
std::optional<std::string> Simulator::Impl::open_control(Simulator& sim) {
  if (cfg.control_socket.empty()) return std::nullopt;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The comparison is >= because one byte must remain for the terminating zero. The
  // zero-initialised address supplies it, as memcpy copies only the characters of the path.
  if (cfg.control_socket.size() >= sizeof sa.sun_path) return "control socket path too long";
  std::memcpy(sa.sun_path, cfg.control_socket.c_str(), cfg.control_socket.size());
  // bind fails on a path that already exists, so a socket file left by an earlier run has to go
  // first.
  unlink(cfg.control_socket.c_str());
  control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The order matters: chmod limits the file to its owner before listen lets the first client
  // connect.
  if (control_fd < 0 || bind(control_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      chmod(cfg.control_socket.c_str(), 0600) != 0 || listen(control_fd, 16) != 0 ||
      pipe2(control_stop, O_CLOEXEC) != 0) {
    return "cannot open control socket " + cfg.control_socket + ": " + std::strerror(errno);
  }
  control_thread = std::thread([this, &sim] { control_loop(sim); });
  return std::nullopt;
}

// Stops the threads in a fixed order. Joining the accepting thread first means no further client
// can be added, so the wait for the client count to reach zero covers them all. The descriptors
// are closed only after that, because those threads poll them until they end. Resetting them to -1
// keeps a second call from closing them again.
void Simulator::Impl::close_control() {
  if (control_stop[1] >= 0) {
    const char x = 1;
    // One byte is enough for every thread: none of them reads it, so the pipe stays readable and
    // each poll on it returns.
    [[maybe_unused]] ssize_t n = write(control_stop[1], &x, 1);
  }
  if (control_thread.joinable()) control_thread.join();
  control_clients.wait_zero();
  if (control_fd >= 0) {
    close(control_fd);
    unlink(cfg.control_socket.c_str());
    control_fd = -1;
  }
  for (int& p : control_stop) {
    if (p >= 0) close(p);
    p = -1;
  }
}

// Converts exceptions, such as a JSON value of the wrong type, into an error answer. Client
// threads call this directly, and an exception leaving a thread would end the process.
std::string Simulator::control(const std::string& line) {
  try {
    return control_request(line);
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", std::string("bad request: ") + e.what()}}.dump();
  }
}

std::string Simulator::control_request(const std::string& line) {
  Impl& m = *impl_;
  // With exceptions turned off, malformed text gives a discarded value, which the test below
  // catches together with valid JSON that is not an object.
  json req = json::parse(line, nullptr, false);
  auto fail = [](const std::string& e) { return json{{"ok", false}, {"error", e}}.dump(); };
  if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
    return fail("request must be a JSON object with \"cmd\"");
  }
  const std::string cmd = req["cmd"].get<std::string>();
  // The nodes a command acts on: the one named by "node", or all of them. With three nodes, no
  // "node" gives {0, 1, 2}, 1 gives {1} and 3 is refused. This check runs before the command is
  // looked at, so it applies even to those that ignore the targets.
  std::vector<size_t> targets;
  if (req.contains("node")) {
    if (!req["node"].is_number_unsigned() || req["node"].get<size_t>() >= m.nodes.size()) {
      return fail("\"node\" must be a node index");
    }
    targets.push_back(req["node"].get<size_t>());
  } else {
    for (size_t i = 0; i < m.nodes.size(); ++i) targets.push_back(i);
  }
  if (cmd == "ping") return json{{"ok", true}}.dump();
  if (cmd == "nodes") {
    json r = json::parse(ready_json());
    return json{{"ok", true}, {"nodes", r["nodes"]}}.dump();
  }
  if (cmd == "trace") {
    if (!req.contains("node")) return fail("\"trace\" needs \"node\"");
    std::string err;
    const auto filter = trace_filter_from_json(req, err);
    if (!filter) return fail(err);
    json arr = json::array();
    size_t count = 0;
    const uint64_t next = m.nodes[targets[0]]->visit_trace(filter->since, [&](const TraceEntry& e) {
      if (!filter->match(e)) return;
      ++count;
      if (!filter->count_only) arr.push_back(trace_json(e, filter->data));
    });
    // Clearing comes after the visit, so the answer still carries the entries that are being
    // removed.
    if (req.value("clear", false)) m.nodes[targets[0]]->clear_trace();
    if (filter->count_only) return json{{"ok", true}, {"count", count}, {"next", next}}.dump();
    return json{{"ok", true}, {"trace", arr}, {"next", next}}.dump();
  }
  if (cmd == "clear_trace") {
    for (size_t i : targets) m.nodes[i]->clear_trace();
    return json{{"ok", true}}.dump();
  }
  if (cmd == "fault") {
    std::string err;
    auto f = fault_from_json(req, err);
    // The fault is parsed completely before the first node is armed, so a bad request changes
    // nothing.
    if (!f) return fail(err);
    for (size_t i : targets) m.nodes[i]->arm(*f);
    return json{{"ok", true}}.dump();
  }
  if (cmd == "clear_faults") {
    for (size_t i : targets) m.nodes[i]->clear_faults();
    return json{{"ok", true}}.dump();
  }
  if (cmd == "release") {
    // Lets the connections held by a hold fault go on, and sends the replies defer faults kept.
    size_t released = 0, deferred = 0;
    for (size_t i : targets) {
      released += m.nodes[i]->release();
      deferred += m.nodes[i]->send_deferred();
    }
    return json{{"ok", true}, {"released", released}, {"deferred", deferred}}.dump();
  }
  if (cmd == "close_management") {
    // Closes the management connections of the nodes (a client sees its management link drop).
    size_t closed = 0;
    for (size_t i : targets) {
      std::lock_guard l(m.nodes[i]->conns_m_);
      for (auto& [id, weak] : m.nodes[i]->mgmt_conns_) {
        // The list holds weak references, so a connection that has already gone is skipped and not
        // counted. request_close only sets a flag and wakes the connection's thread, so "closed"
        // counts requests made, and the links may drop slightly later.
        if (auto c = weak.lock()) {
          c->request_close();
          ++closed;
        }
      }
    }
    return json{{"ok", true}, {"closed", closed}}.dump();
  }
  if (cmd == "notify") {
    // A header-only message of the node to its clients' management connections (hang stages
    // 111 to 113, for instance).
    if (!req.contains("msg_type") || !req["msg_type"].is_number_unsigned() || req["msg_type"].get<uint64_t>() > 255)
      return fail("\"msg_type\" must be 0 to 255");
    uint64_t operation = 0;
    if (req.contains("operation")) {
      if (!req["operation"].is_number_unsigned() || req["operation"].get<uint64_t>() > 255)
        return fail("\"operation\" must be 0 to 255");
      operation = req["operation"].get<uint64_t>();
    }
    size_t sent = 0;
    for (size_t i : targets)
      sent += m.nodes[i]->notify_management(static_cast<uint8_t>(req["msg_type"].get<uint64_t>()),
                                            static_cast<uint8_t>(operation));
    return json{{"ok", true}, {"sent", sent}}.dump();
  }
  if (cmd == "push") {
    // An unsolicited message to the management connections: msg_type, optional status and
    // payload (hex), as an HSM sends cluster information or a mitigation answer of its own accord.
    if (!req.contains("msg_type") || !req["msg_type"].is_number_unsigned() || req["msg_type"].get<uint64_t>() > 255)
      return fail("\"msg_type\" must be 0 to 255");
    uint32_t status = 0;
    if (req.contains("status")) {
      if (!req["status"].is_number_unsigned() || req["status"].get<uint64_t>() > 0xFFFFFFFFu)
        return fail("\"status\" must be a 32-bit unsigned number");
      status = static_cast<uint32_t>(req["status"].get<uint64_t>());
    }
    std::vector<uint8_t> payload;
    if (req.contains("payload")) {
      if (!req["payload"].is_string()) return fail("\"payload\" must be a hex string");
      auto bytes = unhex(req["payload"].get<std::string>());
      if (!bytes || bytes->size() > 0xFFFF) return fail("\"payload\" must be at most 65535 bytes of hex");
      payload = std::move(*bytes);
    }
    uint64_t repeat = 1;
    if (req.contains("repeat")) {
      if (!req["repeat"].is_number_unsigned() || req["repeat"].get<uint64_t>() < 1 ||
          req["repeat"].get<uint64_t>() > 100000)
        return fail("\"repeat\" must be 1 to 100000");
      repeat = req["repeat"].get<uint64_t>();
    }
    size_t sent = 0;
    for (size_t i : targets) {
      // Each round overwrites `to`, so "sent" reflects the last round and not the sum: if
      // push_management returns 2 in each of three rounds, the node adds 2 and not 6.
      size_t to = 0;
      for (uint64_t r = 0; r < repeat; ++r)
        to = m.nodes[i]->push_management(static_cast<uint8_t>(req["msg_type"].get<uint64_t>()), status, payload);
      sent += to;
    }
    return json{{"ok", true}, {"sent", sent}}.dump();
  }
  if (cmd == "cluster") {
    // Changes the announced membership and pushes it.
    {
      std::lock_guard l(m.cluster.m);
      if (req.contains("version")) {
        if (!req["version"].is_number_integer()) return fail("\"version\" must be an integer");
        m.cluster.version = req["version"].get<int32_t>();
      } else {
        ++m.cluster.version;
      }
      if (req.contains("enabled")) {
        const json& en = req["enabled"];
        if (!en.is_object()) return fail("\"enabled\" must map node indexes to true or false");
        for (auto& [k, v] : en.items()) {
          size_t idx = 0;
          try {
            idx = std::stoul(k);
          } catch (...) {
            return fail("\"enabled\" keys must be node indexes");
          }
          if (idx >= m.cluster.nodes.size() || !v.is_boolean()) {
            return fail("\"enabled\" must map node indexes to true or false");
          }
          m.cluster.nodes[idx].enabled = v.get<bool>();
        }
      }
    }
    size_t sent = 0;
    for (size_t i : targets) sent += m.nodes[i]->push_cluster_info();
    return json{{"ok", true}, {"sent", sent}, {"version", m.cluster.version}}.dump();
  }
  if (cmd == "fips") {
    // Sets the nodes' FIPS state, as re-initialising them with another state would (a demo runs
    // clients that need state 1 first, then the provider, which needs 2 or more).
    if (!req.contains("state") || !req["state"].is_number_unsigned() || req["state"].get<uint64_t>() > 255)
      return fail("\"state\" must be 0 to 255");
    // The range check above must precede this cast, which would otherwise turn 300 into 44.
    const auto state = static_cast<uint8_t>(req["state"].get<uint64_t>());
    for (size_t i : targets) m.nodes[i]->core().inspect([&](NodeState& st) { st.cfg.fips_state = state; });
    return json{{"ok", true}, {"state", state}}.dump();
  }
  if (cmd == "keep_sessions") {
    // {"on": bool}: whether a closed connection leaves its applications, sessions and session
    // objects in place, as a server does that keeps them while the client restarts.
    if (!req.contains("on") || !req["on"].is_boolean()) return fail("\"on\" must be true or false");
    const bool on = req["on"].get<bool>();
    for (size_t i : targets) m.nodes[i]->core().inspect([&](NodeState& st) { st.keep_sessions_on_close = on; });
    return json{{"ok", true}, {"on", on}}.dump();
  }
  if (cmd == "keys") {
    json nodes = json::array();
    // Each node gets its own entry with its index, even when its list is empty. The list is filled
    // by reference inside inspect, so this relies on the callback having finished when inspect
    // returns.
    for (size_t i : targets) {
      json list = json::array();
      m.nodes[i]->core().inspect([&](NodeState& st) {
        keys::KeyStore::of(st).for_each([&](const keys::KeyObject& o) { list.push_back(key_json(o)); });
      });
      nodes.push_back(json{{"node", i}, {"keys", list}});
    }
    return json{{"ok", true}, {"nodes", nodes}}.dump();
  }
  if (cmd == "secrets") {
    // For tests: the password-encryption key the node uses and the key-encryption key agreed last.
    json nodes = json::array();
    for (size_t i : targets) {
      json n{{"node", i}};
      m.nodes[i]->core().inspect([&](NodeState& st) {
        n["pek"] = hex(st.pek);
        n["kek"] = hex(AdminState::of(st).kek.span());
        n["fips_state"] = st.cfg.fips_state;
      });
      nodes.push_back(std::move(n));
    }
    return json{{"ok", true}, {"nodes", nodes}}.dump();
  }
  {
    // The cores of all nodes are passed, not just the targeted ones, because targets holds indexes
    // into this vector. An empty result means the command is not one of the key store's, and the
    // search goes on below.
    std::vector<NodeCore*> cores;
    for (auto& n : m.nodes) cores.push_back(&n->core());
    if (auto answer = key_store_control(cmd, req, cores, targets)) return *answer;
  }
  if (cmd == "shutdown") {
    // Only sets a flag. The control loop does not look at it, so the answer still goes back to the
    // client.
    m.shutdown = true;
    return json{{"ok", true}}.dump();
  }
  return fail("unknown command \"" + cmd + "\"");
}

// Accepts clients until the stop pipe becomes readable and gives each one a detached thread, so a
// slow client does not hold up the others. A failed accept just returns to poll.
void Simulator::Impl::control_loop(Simulator& sim) {
  for (;;) {
    pollfd p[2] = {{control_fd, POLLIN, 0}, {control_stop[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted here and not inside the new thread: otherwise close_control could see zero while a
    // thread is still starting, and close the pipe under it. The matching done() is the thread's
    // last step.
    control_clients.add();
    std::thread([this, &sim, fd] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        pollfd q[2] = {{fd, POLLIN, 0}, {control_stop[0], POLLIN, 0}};
        if (poll(q, 2, -1) < 0 && errno != EINTR) break;
        if (q[1].revents) break;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // Covers both end of file and errors. A last line without a newline is dropped unanswered.
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // Tested before any lines are taken out, so it bounds all the buffered bytes, complete
        // lines included. Beyond 1048576 bytes the connection ends without an answer.
        if (buf.size() > (1u << 20)) break;
        size_t nl;
        bool ok = true;
        // A read need not end at a line boundary. After "a\nb" the first line is answered and "b"
        // stays in the buffer for the next read; several complete lines are answered in order.
        while ((nl = buf.find('\n')) != std::string::npos) {
          // dump() without indentation escapes newlines inside texts, so the added one is the only
          // one and marks the end of the answer.
          std::string answer = sim.control(buf.substr(0, nl)) + "\n";
          buf.erase(0, nl + 1);
          size_t off = 0;
          // write may take only part of a long answer: if 4096 of 10000 bytes go out, the next
          // call starts at offset 4096. A failure ends the connection, and requests still in the
          // buffer are not run.
          while (off < answer.size()) {
            const ssize_t w = write(fd, answer.data() + off, answer.size() - off);
            if (w <= 0) {
              ok = false;
              break;
            }
            off += static_cast<size_t>(w);
          }
          if (!ok) break;
        }
        if (!ok) break;
      }
      close(fd);
      control_clients.done();
    }).detach();
  }
}

}  // namespace hsm_sim
