#include "pkg/util/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/util/flags.h"
#include "pkg/util/glob.h"
#include "pkg/util/log_file.h"
#include "pkg/util/stacktrace.h"
#include "pkg/util/strconv.h"

namespace util::log {
namespace {

constexpr size_t kMaxLineBytes = 14999;
constexpr uint64_t kRotationLimit = 1887436800;  // 1800 MiB
constexpr std::chrono::milliseconds kFlushInterval = std::chrono::seconds(30);
// Indexed by Severity, so the order must follow the enum: ParseSeverity turns an index into a
// severity, Header takes the first letter, and WriteFiles names the files from it.
constexpr std::array<std::string_view, 4> kSeverityNames = {"INFO", "WARNING", "ERROR", "FATAL"};

// Generations of verbosity settings, unique across all loggers, so that a
// call site's cache never answers for another logger or older settings.
std::atomic<uint32_t> last_generation{0};

// Increments before returning, so the first generation is 1 and the 0 in a fresh VSite matches no
// settings.
uint32_t NextGeneration() { return ++last_generation; }

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path without the extension of its last component.
std::string_view WithoutExtension(std::string_view path) {
  // A dot in a directory name does not count. In "a.d/file" the dot is at 1 and the base name
  // starts at 4, so the path comes back whole; "x/log.test.cc" loses only ".cc".
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < path.size() - BaseName(path).size()) return path;
  return path.substr(0, dot);
}

// Gives at least one part, even for empty text, and keeps empty parts: "a,,b" gives "a", "" and
// "b". The parts are views into `text`, whose bytes must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The non-empty elements of a comma-separated list, each split at
// `separator`.
std::vector<std::vector<std::string_view>> ListElements(std::string_view text, char separator) {
  std::vector<std::vector<std::string_view>> elements;
  for (std::string_view element : Split(text, ',')) {
    // "a=1,,b=2" split at '=' gives {a, 1} and {b, 2}. An element such as "a=1=2" yields three
    // parts, which the callers refuse by their count.
    if (!element.empty()) elements.push_back(Split(element, separator));
  }
  return elements;
}

struct ModulePattern {
  std::string pattern;
  bool glob;       // contains \ * ? [ ]
  bool full_path;  // contains "/": compared with the path, not the base name
  int level;
};

// "pattern=N,pattern=N"; empty elements are ignored.
Status ParseVModule(std::string_view text, std::vector<ModulePattern>* out) {
  const Status syntax_error = Status::Error("syntax error: expect comma-separated list of filename=N");
  // Collected apart from *out, so that an error in a later element leaves *out as it was.
  std::vector<ModulePattern> patterns;
  for (const auto& parts : ListElements(text, '=')) {
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return syntax_error;
    int64_t level = 0;
    if (!ParseInt(parts[1], 10, 32, &level).ok()) return syntax_error;
    ModulePattern pattern{std::string(parts[0]), IsGlobPattern(parts[0]),
                          parts[0].find('/') != std::string_view::npos, static_cast<int>(level)};
    bool unused;
    // GlobMatch reports a malformed pattern whatever the name, so a trial against "" refuses it
    // when the flag is set rather than when a line is logged.
    if (pattern.glob && !GlobMatch(pattern.pattern, "", &unused).ok()) return syntax_error;
    patterns.push_back(std::move(pattern));
  }
  *out = std::move(patterns);
  return Status::OK();
}

struct TraceLocation {
  std::string file;  // base name
  int64_t line = 0;
};

// "file.cc:N,file.cc:N"; empty elements are ignored.
Status ParseTraceLocations(std::string_view text, std::vector<TraceLocation>* out) {
  const Status syntax_error = Status::Error("syntax error: expect comma-separated list of file.cc:N");
  std::vector<TraceLocation> locations;
  for (const auto& parts : ListElements(text, ':')) {
    // The dot is required: "main.cc:10" passes, "main:10" does not. An empty file name fails the
    // same test.
    if (parts.size() != 2 || parts[0].find('.') == std::string_view::npos) return syntax_error;
    int64_t line = 0;
    if (!ParseInt(parts[1], 10, 64, &line).ok()) return syntax_error;
    if (line < 0) return Status::Error("negative value for line");
    locations.push_back({std::string(parts[0]), line});
  }
  *out = std::move(locations);
  return Status::OK();
}

// A severity by name in any case, or by number.
Status ParseSeverity(std::string_view text, Severity* out) {
  std::string upper(text);
  // toupper is undefined for negative values other than EOF, which a plain char can hold; hence
  // the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (upper == kSeverityNames[i]) {
      *out = static_cast<Severity>(i);
      return Status::OK();
    }
  }
  int64_t number = 0;
  if (Status s = ParseInt(text, 10, 32, &number); !s.ok()) return s;
  // Checked on the 64-bit number, before it is narrowed to the enum.
  if (number < kInfo || number > kFatal) {
    return Errorf("Severity %d out of range (min %d, max %d).", number, int{kInfo}, int{kFatal});
  }
  *out = static_cast<Severity>(number);
  return Status::OK();
}

Status ParseVerbosity(std::string_view text, int* out) {
  int64_t level = 0;
  if (Status s = ParseInt(text, 10, 32, &level); !s.ok()) return s;
  *out = static_cast<int>(level);
  return Status::OK();
}

std::string FormatNumber(const int& number) { return std::to_string(number); }
std::string FormatSeverity(const Severity& severity) { return std::to_string(severity); }

// Writes a list in the form its parser reads, for example "a=1,b=2" or "main.cc:10". Each item
// adds some text, so an empty `text` marks the first item, which takes no comma.
template <typename T>
std::string JoinSettings(const std::vector<T>& items) {
  std::string text;
  for (const T& item : items) {
    if (!text.empty()) text.push_back(',');
    if constexpr (std::is_same_v<T, ModulePattern>) {
      text += Sprintf("%s=%d", item.pattern, item.level);
    } else {
      text += Sprintf("%s:%d", item.file, item.line);
    }
  }
  return text;
}

// "Lmmdd hh:mm:ss.uuuuuu   PID file:line] "
std::string Header(Severity severity, const char* file, int line) {
  // Log calls this before it takes the lock, so several threads may be here at once; localtime_r
  // fills a tm of the caller's own. A warning from process 1234 on 5 March reads "W0305
  // 09:07:02.000123    1234 main.cc:10] ", the process id padded to seven places and tm_mon raised
  // by one because it counts from 0.
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  return Sprintf("%v%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] ", kSeverityNames[severity].substr(0, 1),
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<long>(now.tv_usec), getpid(), BaseName(file), line);
}

}  // namespace

struct LevelledLogger::State {
  std::mutex mu;
  // Settings. The flag-bound plain fields are written by the FlagSet.
  bool to_stderr = true;
  bool also_to_stderr = false;
  Severity stderr_threshold = kError;
  std::string log_dir;
  std::string log_link;  // accepted for compatibility; unused
  int buf_level = 0;
  int verbosity = 0;
  std::vector<ModulePattern> vmodule;
  std::vector<TraceLocation> trace_locations;
  // The generation of the verbosity settings (see VSite).
  std::atomic<uint32_t> generation{NextGeneration()};
  // Owns the flag objects. The FlagSet is given plain pointers to them, and they point back to
  // this State, so the flags must not be used once the logger is gone.
  std::vector<std::unique_ptr<FlagValue>> flag_values;

  uint64_t rotation_limit = kRotationLimit;
  int stderr_fd = 2;
  bool drop_unwritable = false;
  // Indexed by severity; an entry stays null until WriteFiles first needs that file.
  std::array<std::unique_ptr<LogFile>, 4> files;

  std::chrono::milliseconds flush_interval = kFlushInterval;
  std::condition_variable flush_wakeup;
  bool stopping = false;
  // Not joinable until the first line goes to files; a logger that writes only to standard error
  // never starts it.
  std::thread flusher;

  // A flag bound to one of the fields above; reads and writes take `mu`,
  // and every change starts a new generation of cached verbosities.
  template <typename T>
  class SettingFlag : public FlagValue {
   public:
    using Parser = Status (*)(std::string_view, T*);
    using Formatter = std::string (*)(const T&);
    SettingFlag(State* state, T State::*field, Parser parse, Formatter format, std::string zero)
        : state_(state), field_(field), parse_(parse), format_(format), zero_(std::move(zero)) {}
    Status Set(std::string_view text) override {
      // Parsed into a local and without the lock, so a bad text leaves the setting and its
      // generation untouched.
      T value{};
      if (Status s = parse_(text, &value); !s.ok()) return s;
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->*field_ = std::move(value);
      // Changed while `mu` is still held, so whoever takes the lock sees the new value and the new
      // generation together.
      state_->generation = NextGeneration();
      return Status::OK();
    }
    std::string String() const override {
      std::lock_guard<std::mutex> lock(state_->mu);
      return format_(state_->*field_);
    }
    // This is the text given at registration, not the starting value: "stderrthreshold" answers
    // "0" here, though its field starts at kError, which prints as 2.
    std::string ZeroString() const override { return zero_; }

   private:
    State* state_;
    T State::*field_;
    Parser parse_;
    Formatter format_;
    std::string zero_;
  };

  template <typename T>
  void AddFlag(FlagSet* flags, const char* name, const char* usage, T State::*field,
               typename SettingFlag<T>::Parser parse, typename SettingFlag<T>::Formatter format, std::string zero) {
    // Each flag is allocated by itself, so its address stays good when the vector grows.
    flag_values.push_back(std::make_unique<SettingFlag<T>>(this, field, parse, format, std::move(zero)));
    flags->Var(name, flag_values.back().get(), usage);
  }

  // Everything below runs under `mu`.
  [[noreturn]] void Die(const Status& error);
  void WriteStderr(std::string_view text);
  void WriteFiles(Severity severity, std::string_view text);
  void FlushFiles(Severity from);
  // The body of the flush thread; unlike its neighbours it is entered without `mu` and takes the
  // lock itself.
  void FlushLoop();
  int LevelFor(std::string_view file) const;
};

// Reports an error that stops logging and ends the process. It calls write directly and ignores
// failed flushes, because WriteStderr and FlushFiles answer a failure by calling Die and would
// recurse. _exit skips the atexit handlers; the one set by Default() would wait for `mu`, which
// the caller may be holding.
void LevelledLogger::State::Die(const Status& error) {
  std::string text = "log: exiting because of error: " + error.message() + "\n";
  (void)!write(stderr_fd, text.data(), text.size());
  for (auto& file : files) {
    if (file) file->Flush();
  }
  _exit(2);
}

void LevelledLogger::State::WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(stderr_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && drop_unwritable) return;
    if (n < 0) Die(Status::FromErrno(errno, "write /dev/stderr"));
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A line of severity S goes to the files of S and every lower severity;
// missing files are made now.
void LevelledLogger::State::WriteFiles(Severity severity, std::string_view text) {
  time_t now = time(nullptr);
  // An ERROR line needs the ERROR, WARNING and INFO files. They are all opened before any is
  // written, so a failed Open does not leave the line in only some of them.
  for (int s = severity; s >= kInfo; --s) {
    if (files[s]) continue;
    auto file = std::make_unique<LogFile>(std::string(kSeverityNames[s]), LogFileNaming::ForProcess(log_dir));
    if (Status status = file->Open(now); !status.ok()) {
      WriteStderr(text);  // so that the line is seen somewhere
      Die(status);
    }
    files[s] = std::move(file);
  }
  for (int s = severity; s >= kInfo; --s) {
    if (Status status = files[s]->Write(text, rotation_limit, now); !status.ok()) Die(status);
  }
  // `mu` is held here, so only one thread is ever started; it waits in FlushLoop until the current
  // line is done.
  if (!flusher.joinable()) flusher = std::thread([this] { FlushLoop(); });
}

// Walks upwards from `from`, whereas WriteFiles walks down: kInfo covers every file, kError only
// the ERROR and FATAL ones.
void LevelledLogger::State::FlushFiles(Severity from) {
  for (int s = from; s <= kFatal; ++s) {
    if (!files[s]) continue;
    if (Status status = files[s]->Flush(); !status.ok()) Die(status);
  }
}

void LevelledLogger::State::FlushLoop() {
  // A signal sent to the process is for the program's own threads: this one
  // may be started before the program blocks the signals it waits for, and
  // would otherwise take them (as PID 1 of a container, where a signal
  // without a handler is dropped, a SIGTERM would then be lost).
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    flush_wakeup.wait_for(lock, flush_interval);
    FlushFiles(kInfo);
  }
}

int LevelledLogger::State::LevelFor(std::string_view file) const {
  std::string_view path = WithoutExtension(file);
  std::string_view base = BaseName(path);
  for (const ModulePattern& p : vmodule) {
    std::string_view subject = p.full_path ? path : base;
    bool matched = subject == p.pattern;
    if (p.glob && !GlobMatch(p.pattern, subject, &matched).ok()) matched = false;
    if (matched) return p.level;
  }
  return verbosity;
}

LevelledLogger::LevelledLogger() : state_(std::make_unique<State>()) {}

LevelledLogger::~LevelledLogger() {
  {
    // Set under `mu`, so the flush thread either sees it before it waits or is already waiting and
    // gets the notification. The join must come before the State is destroyed, since the thread
    // uses it.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->flush_wakeup.notify_all();
  if (state_->flusher.joinable()) state_->flusher.join();
}

void LevelledLogger::Log(Severity severity, const char* file, int line, std::string_view message) {
  assert(severity >= kInfo && severity <= kFatal);
  std::string text = Header(severity, file, line);
  text.append(message);
  // The header counts towards the limit, but the newline is added after the cut, so a cut line can
  // take 15,000 bytes. A stack trace is appended later and is not shortened.
  if (text.size() > kMaxLineBytes) text.resize(kMaxLineBytes);
  if (text.back() != '\n') text.push_back('\n');

  State& st = *state_;
  std::unique_lock<std::mutex> lock(st.mu);
  bool trace = severity == kFatal;
  for (const TraceLocation& location : st.trace_locations) {
    trace = trace || (location.line == line && location.file == BaseName(file));
  }
  if (trace) text += "\n" + CurrentStackTrace(1) + "\n";

  // With to_stderr set, the threshold and the files play no part.
  if (st.to_stderr) {
    st.WriteStderr(text);
  } else {
    if (st.also_to_stderr || severity >= st.stderr_threshold) st.WriteStderr(text);
    st.WriteFiles(severity, text);
    // With buf_level 0, an ERROR line flushes the ERROR file, and the FATAL one if it exists; its
    // copies in the WARNING and INFO files stay buffered until a later flush.
    if (severity > st.buf_level) st.FlushFiles(severity);
  }
  if (severity != kFatal) return;

  st.FlushFiles(kInfo);
  // Flush locks the default logger's mutex. When this is the default logger, that mutex is already
  // held and its files were flushed just above, so a second call would deadlock.
  if (this != &Default()) Default().Flush();
  DumpAllThreadStacks(st.stderr_fd);
  _exit(2);
}

// Needs no lock while the site's generation is current. With generation 7 and level 4 cached, V(4)
// is on and V(5) is off; after a setting changes, the next call at each site looks its level up
// again.
bool LevelledLogger::VEnabled(int level, const char* file, VSite& site) {
  State& st = *state_;
  uint64_t cached = site.cached.load(std::memory_order_acquire);
  uint32_t generation = st.generation.load(std::memory_order_acquire);
  if (cached >> 32 == generation) return level <= static_cast<int32_t>(cached & 0xffffffff);
  std::lock_guard<std::mutex> lock(st.mu);
  // Read again under `mu`, because a flag may have changed since the first load; the stored level
  // must belong to the stored generation.
  generation = st.generation.load();
  int site_level = st.LevelFor(file);
  // The cast to uint32_t keeps a negative level out of the upper half: -1 fills only the low 32
  // bits, and the int32_t cast on reading gives -1 back.
  site.cached.store(uint64_t{generation} << 32 | static_cast<uint32_t>(site_level), std::memory_order_release);
  return level <= site_level;
}

void LevelledLogger::RegisterFlags(FlagSet* flags) {
  State& st = *state_;
  flags->Bool("logtostderr", &st.to_stderr, false, "log to standard error instead of files");
  flags->Bool("alsologtostderr", &st.also_to_stderr, false, "log to standard error as well as files");
  flags->String("log_dir", &st.log_dir, "", "If non-empty, write log files in this directory");
  flags->String("log_link", &st.log_link, "", "If non-empty, add symbolic links in this directory to the log files");
  flags->Int("logbuflevel", &st.buf_level, 0,
             "Buffer log messages logged at this level or lower (-1 means don't buffer; 0 means buffer INFO only; "
             "...). Has limited applicability on non-prod platforms.");

  {
    // AddFlag passes no default for the fields, so they are reset here. The lock ends with this
    // block because the flags' own Set and String take it.
    std::lock_guard<std::mutex> lock(st.mu);
    st.stderr_threshold = kError;
    st.verbosity = 0;
    st.vmodule.clear();
    st.trace_locations.clear();
    st.generation = NextGeneration();
  }
  st.AddFlag(flags, "stderrthreshold", "logs at or above this threshold go to stderr", &State::stderr_threshold,
             &ParseSeverity, &FormatSeverity, "0");
  st.AddFlag(flags, "v", "log level for V logs", &State::verbosity, &ParseVerbosity, &FormatNumber, "0");
  st.AddFlag(flags, "vmodule", "comma-separated list of pattern=N settings for file-filtered logging",
             &State::vmodule, &ParseVModule, &JoinSettings<ModulePattern>, "");
  st.AddFlag(flags, "log_backtrace_at", "when logging hits line file:N, emit a stack trace", &State::trace_locations,
             &ParseTraceLocations, &JoinSettings<TraceLocation>, "");
}

// A flush that fails ends the process through Die, so callers get no status back.
void LevelledLogger::Flush() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->FlushFiles(kInfo);
}

void LevelledLogger::SetRotationLimitForTest(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->rotation_limit = bytes;
}

void LevelledLogger::SetFlushIntervalForTest(std::chrono::milliseconds interval) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->flush_interval = interval;
  }
  // Wakes a thread that is already in a long wait; otherwise the new interval would apply only
  // after the old one had run out.
  state_->flush_wakeup.notify_all();
}

void LevelledLogger::DropUnwritableLines() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->drop_unwritable = true;
}

void LevelledLogger::SetStderrForTest(int fd) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stderr_fd = fd;
}

LevelledLogger& Default() {
  // Never destroyed, so that threads may log while the process exits; lines
  // still in the buffers are written out at exit.
  static LevelledLogger* logger = [] {
    // Runs after the logger has been set up, so calling Default() in the handler just returns it.
    atexit([] { Default().Flush(); });
    return new LevelledLogger;
  }();
  return *logger;
}

// A new State starts with to_stderr true and no flags are registered here to change it, so Log
// never reaches WriteFiles and nothing is left to flush at exit.
LevelledLogger& MountUtil() {
  static LevelledLogger* logger = new LevelledLogger;
  return *logger;
}

void RegisterFlags(FlagSet* flags) { Default().RegisterFlags(flags); }

void Flush() { Default().Flush(); }

}  // namespace util::log
