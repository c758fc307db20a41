// A real D-Bus daemon with nothing on it: no systemd, no service that could
// be activated. For tests of what the plugin does when the bus answers but
// systemd does not.
#ifndef TEST_SUPPORT_PLAIN_BUS_H_
#define TEST_SUPPORT_PLAIN_BUS_H_

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

class PlainBus {
 public:
  // Starts dbus-daemon with its configuration and socket in `dir`.
  explicit PlainBus(const std::string& dir) : socket_(dir + "/socket") {
    mkdir(dir.c_str(), 0755);
    {
      // No service directories: nothing can be activated on this bus.
      std::ofstream(dir + "/bus.conf")
          << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path="
          << socket_
          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             "<allow own=\"*\"/></policy></busconfig>\n";
    }
    const std::string pid_file = dir + "/pid";
    const std::string command =
        "dbus-daemon --config-file=" + dir + "/bus.conf --fork --print-pid > " + pid_file;
    if (system(command.c_str()) == 0) std::ifstream(pid_file) >> pid_;
  }
  PlainBus(const PlainBus&) = delete;
  PlainBus& operator=(const PlainBus&) = delete;
  ~PlainBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

  // Whether the daemon runs.
  bool ok() const { return pid_ > 0; }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  pid_t pid_ = 0;
};

}  // namespace testsupport

#endif  // TEST_SUPPORT_PLAIN_BUS_H_
