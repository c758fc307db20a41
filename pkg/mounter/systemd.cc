#include "pkg/mounter/systemd.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/util/format.h"
#include "pkg/util/log.h"

namespace mounter {

namespace {

constexpr char kDefaultSystemBus[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr char kPrivateSocket[] = "unix:path=/run/systemd/private";
constexpr char kManagerService[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitPathPrefix[] = "/org/freedesktop/systemd1/unit/";
// sd-bus's own default for method calls; the handshake gets the same bound.
constexpr std::chrono::microseconds kHandshakeTimeout = std::chrono::seconds(25);

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }

  sd_bus_error* get() { return &error_; }

  // The error's text as systemd worded it, or the system's reason for `r`.
  std::string Text(int r) const {
    if (sd_bus_error_is_set(&error_)) {
      return error_.message != nullptr ? error_.message : error_.name;
    }
    return std::strerror(-r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Runs the connection's handshake (authentication, and Hello on a bus) to
// its end, so that a peer that refuses us fails the connect, not a later
// call.
int WaitUntilReady(sd_bus* bus) {
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r != 0) return r < 0 ? r : 0;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -ETIMEDOUT;
    r = sd_bus_wait(bus, left.count());
    if (r < 0) return r;
  }
}

util::Status OpenBus(const std::string& address, bool register_on_bus, BusPtr* out) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return util::Status::FromErrno(-r, "cannot allocate a D-Bus connection");
  BusPtr bus(raw);
  r = sd_bus_set_address(bus.get(), address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus.get(), register_on_bus);
  if (r >= 0) r = sd_bus_start(bus.get());
  if (r >= 0) r = WaitUntilReady(bus.get());
  if (r < 0) return util::Status::FromErrno(-r, util::Sprintf("cannot connect to %s", address));
  *out = std::move(bus);
  return util::Status::OK();
}

util::Status NewManagerCall(sd_bus* bus, const char* member, MessagePtr* out) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, kManagerService, kManagerPath, kManagerInterface,
                                         member);
  if (r < 0) return util::Status::FromErrno(-r, util::Sprintf("cannot build the call %s", member));
  out->reset(m);
  return util::Status::OK();
}

// Sends `m` and waits for the answer; a D-Bus error becomes the Status's text.
util::Status Call(sd_bus* bus, sd_bus_message* m, MessagePtr* reply) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call(bus, m, 0, error.get(), &raw);
  if (r < 0) return util::Status::Error(error.Text(r));
  reply->reset(raw);
  return util::Status::OK();
}

util::Status ReplyError(const char* member, int r) {
  return util::Status::FromErrno(-r, util::Sprintf("cannot read the reply to %s", member));
}

template <typename T>
int ReadBasic(sd_bus_message* m, char type, T* out) {
  return sd_bus_message_read_basic(m, type, out);
}

// Reads an integer of D-Bus type `type`, held in memory as a T.
template <typename T>
int ReadInteger(sd_bus_message* m, char type, BusValue* out) {
  T v{};
  int r = ReadBasic(m, type, &v);
  out->integer = static_cast<int64_t>(v);
  return r;
}

// Reads the next complete value of `m`. Answers 1 when a value was read, 0
// at the end of the current container, a negative errno on failure.
int ReadValue(sd_bus_message* m, BusValue* out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r;
  out->type = type;
  switch (type) {
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      for (;;) {
        BusValue item;
        r = ReadValue(m, &item);
        if (r < 0) return r;
        if (r == 0) break;
        out->items.push_back(std::move(item));
      }
      r = sd_bus_message_exit_container(m);
      return r < 0 ? r : 1;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      r = ReadBasic(m, type, &s);
      if (r > 0) out->text = s;
      return r;
    }
    case 'd':
      return ReadBasic(m, type, &out->real);
    case 'y':
      return ReadInteger<uint8_t>(m, type, out);
    case 'n':
      return ReadInteger<int16_t>(m, type, out);
    case 'q':
      return ReadInteger<uint16_t>(m, type, out);
    case 'u':
      return ReadInteger<uint32_t>(m, type, out);
    case 'x':
      return ReadInteger<int64_t>(m, type, out);
    case 't':
      return ReadInteger<uint64_t>(m, type, out);
    default:  // 'b', 'i', 'h': all read as int
      return ReadInteger<int>(m, type, out);
  }
}

int AppendExecCommands(sd_bus_message* m, const std::vector<ExecCommand>& commands) {
  int r = sd_bus_message_open_container(m, 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sasb)");
  for (const ExecCommand& c : commands) {
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasb");
    if (r >= 0) r = sd_bus_message_append(m, "s", c.path.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const std::string& arg : c.argv) {
      if (r >= 0) r = sd_bus_message_append(m, "s", arg.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "b", static_cast<int>(c.ignore_failure));
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int AppendEnvironmentFiles(sd_bus_message* m, const std::vector<EnvironmentFile>& files) {
  int r = sd_bus_message_open_container(m, 'v', "a(sb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
  for (const EnvironmentFile& f : files) {
    if (r >= 0) {
      r = sd_bus_message_append(m, "(sb)", f.path.c_str(), static_cast<int>(f.ignore_missing));
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int AppendProperty(sd_bus_message* m, const UnitProperty& property) {
  int r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", property.name.c_str());
  if (r >= 0) {
    if (const auto* text = std::get_if<std::string>(&property.value)) {
      r = sd_bus_message_append(m, "v", "s", text->c_str());
    } else if (const auto* exec = std::get_if<std::vector<ExecCommand>>(&property.value)) {
      r = AppendExecCommands(m, *exec);
    } else {
      r = AppendEnvironmentFiles(m, std::get<std::vector<EnvironmentFile>>(property.value));
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

void AppendFields(std::string* out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out->push_back(' ');
    first = false;
    out->append(f);
  }
}

}  // namespace

std::string BusPathEscape(std::string_view s) {
  if (s.empty()) return "_";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || (digit && i > 0)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(util::Sprintf("_%x", static_cast<unsigned>(c)));
    }
  }
  return out;
}

std::string UnitName(std::string_view volume_id) {
  return "quillfs-" + BusPathEscape(volume_id) + ".service";
}

std::string UnitObjectPath(std::string_view unit) { return kUnitPathPrefix + BusPathEscape(unit); }

// Prints in the style of Go's %v: arrays in [ ], structs and dict entries in { }, items parted by
// blanks. A variant shows just its content, and a boolean comes out as 1 or 0, since it is held as
// an integer. `sharp` is only handed down.
void FormatValue(std::string* out, const BusValue& value, bool sharp) {
  switch (value.type) {
    case 's':
    case 'o':
    case 'g':
      out->append(value.text);
      return;
    case 'd':
      out->append(util::Sprintf("%v", value.real));
      return;
    case 't':
      out->append(util::Sprintf("%d", static_cast<uint64_t>(value.integer)));
      return;
    case 'v':
      for (const BusValue& item : value.items) FormatValue(out, item, sharp);
      return;
    case 'a':
    case 'r':
    case 'e': {
      out->push_back(value.type == 'a' ? '[' : '{');
      for (size_t i = 0; i < value.items.size(); i++) {
        if (i > 0) out->push_back(' ');
        FormatValue(out, value.items[i], sharp);
      }
      out->push_back(value.type == 'a' ? ']' : '}');
      return;
    }
    default:
      out->append(util::Sprintf("%d", value.integer));
  }
}

void FormatValue(std::string* out, const UnitStatus& unit, bool /*sharp*/) {
  const std::string job_id = util::Sprintf("%d", unit.job_id);
  out->push_back('{');
  AppendFields(out, {unit.name, unit.description, unit.load_state, unit.active_state,
                     unit.sub_state, unit.followed, unit.path, job_id, unit.job_type,
                     unit.job_path});
  out->push_back('}');
}

util::Status SystemdConnection::Connect(std::unique_ptr<SystemdConnection>* out) {
  const char* env = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string address = env != nullptr && *env != '\0' ? env : kDefaultSystemBus;
  BusPtr bus;
  util::Status status = OpenBus(address, /*register_on_bus=*/true, &bus);
  if (!status.ok() && geteuid() == 0) {
    util::Status fallback = OpenBus(kPrivateSocket, /*register_on_bus=*/false, &bus);
    if (!fallback.ok()) {
      return util::Errorf("%s; %w", status.message(), fallback);
    }
    status = util::Status::OK();
  }
  if (!status.ok()) return status;
  out->reset(new SystemdConnection(bus.release()));
  return util::Status::OK();
}

SystemdConnection::~SystemdConnection() { sd_bus_flush_close_unref(bus_); }

util::Status SystemdConnection::GetUnitProperties(std::string_view unit,
                                                  std::map<std::string, BusValue>* out) {
  constexpr char kMember[] = "GetAll";
  const std::string path = UnitObjectPath(unit);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kManagerService, path.c_str(),
                                         "org.freedesktop.DBus.Properties", kMember);
  if (r < 0) return util::Status::FromErrno(-r, "cannot build the call GetAll");
  MessagePtr request(m);
  r = sd_bus_message_append(m, "s", "");
  if (r < 0) return util::Status::FromErrno(-r, "cannot build the call GetAll");
  MessagePtr reply;
  util::Status status = Call(bus_, m, &reply);
  if (!status.ok()) return status;

  std::map<std::string, BusValue> properties;
  r = sd_bus_message_enter_container(reply.get(), 'a', "{sv}");
  while (r >= 0) {
    r = sd_bus_message_enter_container(reply.get(), 'e', "sv");
    if (r <= 0) break;
    const char* name = nullptr;
    BusValue variant;
    r = sd_bus_message_read(reply.get(), "s", &name);
    if (r >= 0) r = ReadValue(reply.get(), &variant);
    if (r >= 0) r = sd_bus_message_exit_container(reply.get());
    if (r >= 0 && variant.items.size() == 1) properties[name] = std::move(variant.items[0]);
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply.get());
  if (r < 0) return ReplyError(kMember, r);
  *out = std::move(properties);
  return util::Status::OK();
}

util::Status SystemdConnection::ListUnitsByNames(const std::vector<std::string>& names,
                                                 std::vector<UnitStatus>* out) {
  constexpr char kMember[] = "ListUnitsByNames";
  MessagePtr request;
  util::Status status = NewManagerCall(bus_, kMember, &request);
  if (!status.ok()) return status;
  int r = sd_bus_message_open_container(request.get(), 'a', "s");
  for (const std::string& name : names) {
    if (r >= 0) r = sd_bus_message_append(request.get(), "s", name.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(request.get());
  if (r < 0) return util::Status::FromErrno(-r, "cannot build the call ListUnitsByNames");
  MessagePtr reply;
  status = Call(bus_, request.get(), &reply);
  if (!status.ok()) return status;

  std::vector<UnitStatus> units;
  r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)");
  while (r >= 0) {
    const char* f[9] = {};
    uint32_t job_id = 0;
    r = sd_bus_message_read(reply.get(), "(ssssssouso)", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
                            &f[6], &job_id, &f[7], &f[8]);
    if (r <= 0) break;
    units.push_back(UnitStatus{f[0], f[1], f[2], f[3], f[4], f[5], f[6], job_id, f[7], f[8]});
  }
  if (r >= 0) r = sd_bus_message_exit_container(reply.get());
  if (r < 0) return ReplyError(kMember, r);
  *out = std::move(units);
  return util::Status::OK();
}

util::Status SystemdConnection::StopUnit(std::string_view unit, std::string_view mode) {
  constexpr char kMember[] = "StopUnit";
  MessagePtr request;
  util::Status status = NewManagerCall(bus_, kMember, &request);
  if (!status.ok()) return status;
  int r = sd_bus_message_append(request.get(), "ss", std::string(unit).c_str(),
                                std::string(mode).c_str());
  if (r < 0) return util::Status::FromErrno(-r, "cannot build the call StopUnit");
  MessagePtr reply;
  return Call(bus_, request.get(), &reply);
}

util::Status SystemdConnection::ResetFailedUnit(std::string_view unit) {
  constexpr char kMember[] = "ResetFailedUnit";
  MessagePtr request;
  util::Status status = NewManagerCall(bus_, kMember, &request);
  if (!status.ok()) return status;
  int r = sd_bus_message_append(request.get(), "s", std::string(unit).c_str());
  if (r < 0) return util::Status::FromErrno(-r, "cannot build the call ResetFailedUnit");
  MessagePtr reply;
  return Call(bus_, request.get(), &reply);
}

util::Status SystemdConnection::StartTransientUnit(std::string_view unit, std::string_view mode,
                                                   const std::vector<UnitProperty>& properties) {
  constexpr char kMember[] = "StartTransientUnit";
  MessagePtr request;
  util::Status status = NewManagerCall(bus_, kMember, &request);
  if (!status.ok()) return status;
  sd_bus_message* m = request.get();
  int r = sd_bus_message_append(m, "ss", std::string(unit).c_str(), std::string(mode).c_str());
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sv)");
  for (const UnitProperty& property : properties) {
    if (r >= 0) r = AppendProperty(m, property);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "a(sa(sv))", 0);  // no auxiliary units
  if (r < 0) return util::Status::FromErrno(-r, "cannot build the call StartTransientUnit");
  MessagePtr reply;
  return Call(bus_, m, &reply);
}

}  // namespace mounter
