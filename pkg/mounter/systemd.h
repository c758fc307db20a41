// The plugin's client of the host's systemd manager, over D-Bus (sd-bus from
// libsystemd): the few manager calls that run quillfs as a transient service
// on the host and stop it again, and the unit naming they share. The
// mounters reach it through SystemdManager, so that tests can put a fake
// manager in its place (Host::ConnectSystemd).
//
// A connection belongs to one call: it is opened, used and closed (by its
// destructor) before that call answers. It is not thread-safe.
#ifndef MOUNTER_SYSTEMD_H_
#define MOUNTER_SYSTEMD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/util/status.h"

typedef struct sd_bus sd_bus;

namespace mounter {

// Escapes `s` byte by byte for use in a unit name or as an element of a D-Bus
// object path: ASCII letters stay, digits stay except at the first position,
// every other byte (and a leading digit) becomes "_" and its value in
// lower-case hexadecimal without leading zeros ("\t" -> "_9", "/" -> "_2f").
// The empty string becomes "_".
std::string BusPathEscape(std::string_view s);

// The name of the transient service that runs quillfs for a volume:
// "quillfs-" + BusPathEscape(volume_id) + ".service". Staging and unstaging
// both name the unit through this function.
std::string UnitName(std::string_view volume_id);

// The manager's object path of a unit:
// "/org/freedesktop/systemd1/unit/" + BusPathEscape(unit).
std::string UnitObjectPath(std::string_view unit);

// A value read back from the bus, kept in its D-Bus shape so that callers
// can look into any property.
struct BusValue {
  // D-Bus type code: 's', 'o', 'g' (text); 'b', 'y', 'n', 'q', 'i', 'u', 'x',
  // 't', 'h' (integer); 'd' (real); 'a' (array), 'r' (struct), 'e' (dict
  // entry), 'v' (variant, whose one item is the value inside).
  char type = 0;
  std::string text;
  int64_t integer = 0;  // 't' values keep their 64 bits (read as uint64_t)
  double real = 0;
  std::vector<BusValue> items;

  bool is_text() const { return type == 's' || type == 'o' || type == 'g'; }
};

// Prints texts as they are, numbers in decimal, arrays as [a b], structs
// and dict entries as {a b}, variants as their value.
void FormatValue(std::string* out, const BusValue& value, bool sharp);

// One record of ListUnitsByNames, in the manager's field order.
struct UnitStatus {
  std::string name;
  std::string description;
  std::string load_state;
  std::string active_state;
  std::string sub_state;
  std::string followed;
  std::string path;
  uint32_t job_id = 0;
  std::string job_type;
  std::string job_path;
};

// Prints the fields in order between braces, blank-separated.
void FormatValue(std::string* out, const UnitStatus& unit, bool sharp);

// One entry of the ExecStart property: the program, its whole argument
// vector (element zero included) and whether a failure is ignored.
struct ExecCommand {
  std::string path;
  std::vector<std::string> argv;
  bool ignore_failure = false;
};

// One entry of the EnvironmentFiles property: a file of NAME=value lines
// that systemd reads when it starts the process.
struct EnvironmentFile {
  std::string path;
  bool ignore_missing = false;
};

// A property of a new transient unit. The alternative decides the D-Bus
// signature: "s", "a(sasb)" or "a(sb)".
struct UnitProperty {
  std::string name;
  std::variant<std::string, std::vector<ExecCommand>, std::vector<EnvironmentFile>> value;
};

// The manager calls the mounters make.
class SystemdManager {
 public:
  virtual ~SystemdManager() = default;

  // org.freedesktop.DBus.Properties.GetAll with the interface "" on the
  // unit's object path: every property of every interface, by name.
  virtual util::Status GetUnitProperties(std::string_view unit,
                                         std::map<std::string, BusValue>* out) = 0;

  // One record per unit that the manager reports for `names`.
  virtual util::Status ListUnitsByNames(const std::vector<std::string>& names,
                                        std::vector<UnitStatus>* out) = 0;

  // Queues a stop job; the job is not waited for.
  virtual util::Status StopUnit(std::string_view unit, std::string_view mode) = 0;

  virtual util::Status ResetFailedUnit(std::string_view unit) = 0;

  // Creates and starts a transient unit with `properties` and no auxiliary
  // units; the start job is not waited for.
  virtual util::Status StartTransientUnit(std::string_view unit, std::string_view mode,
                                          const std::vector<UnitProperty>& properties) = 0;
};

// The manager of the host, over sd-bus.
class SystemdConnection : public SystemdManager {
 public:
  // Connects to the host's systemd manager: the system bus at
  // DBUS_SYSTEM_BUS_ADDRESS (or "unix:path=/var/run/dbus/system_bus_socket"
  // when unset or empty), authenticated with EXTERNAL and registered with
  // Hello; if that fails and the effective user id is 0, systemd's private
  // socket "unix:path=/run/systemd/private" (EXTERNAL, no Hello). Answers
  // only once the connection is ready for calls.
  static util::Status Connect(std::unique_ptr<SystemdConnection>* out);

  SystemdConnection(const SystemdConnection&) = delete;
  SystemdConnection& operator=(const SystemdConnection&) = delete;
  // Closes the connection.
  ~SystemdConnection() override;

  util::Status GetUnitProperties(std::string_view unit,
                                 std::map<std::string, BusValue>* out) override;
  util::Status ListUnitsByNames(const std::vector<std::string>& names,
                                std::vector<UnitStatus>* out) override;
  util::Status StopUnit(std::string_view unit, std::string_view mode) override;
  util::Status ResetFailedUnit(std::string_view unit) override;
  util::Status StartTransientUnit(std::string_view unit, std::string_view mode,
                                  const std::vector<UnitProperty>& properties) override;

 private:
  explicit SystemdConnection(sd_bus* bus) : bus_(bus) {}

  sd_bus* bus_;
};

}  // namespace mounter

#endif  // MOUNTER_SYSTEMD_H_
