// SPDX-License-Identifier: Apache-2.0
// vexa-sim-run: runs a program with virtual cameras on a virtual USB bus. This process owns
// the umockdev testbed and the cameras' firmware models; the program runs as its child under
// umockdev's preload, whose usbfs ioctls reach the models here over the testbed's sockets
// (umockdev's worker thread of this process answers them). The program's exit status is
// ours.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/scene_catalog.h"
#include "sim/sim_rig.h"
#include "sim/sim_script.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The runner's own failures; the program's statuses pass through unchanged.
constexpr int kExitRunner = 125;  // bad options, no testbed
constexpr int kExitNoExec = 127;  // the program cannot be started
// A program ended by SIGTERM (15) gives 143, one ended by SIGKILL (9) gives 137, as a shell would
// report it.
constexpr int kExitSignal = 128;  // + the signal that ended the program
// The usage text below spells out this limit as 0..16, so change both together.
constexpr int kMaxCameras = 16;
constexpr auto kPoll = std::chrono::milliseconds(10);  // frames/streaming triggers

// Without a slash in it, the name is looked up by the dynamic linker along its library search path
// when the program starts.
constexpr const char *kPreload = "libumockdev-preload.so.0";

constexpr const char *kUsage =
    "usage: vexa-sim-run [OPTIONS] -- PROGRAM [ARGS...]\n"
    "Runs PROGRAM with virtual vexa cameras on a virtual USB bus; exits with its status.\n"
    "\n"
    "  --cameras N         number of cameras, 0..16 (default 1)\n"
    "  --place BUS-PORT    where the next camera sits, e.g. 1-4 (repeatable, one per camera;\n"
    "                      default: bus 1, ports 1, 2, ...)\n"
    "  --product epc|pattern  what the cameras are (default epc)\n"
    "  --scene NAME        the EPC cameras' scene (default demo)\n"
    "  --fps F             frame rate reported and streamed, 1..60 (default 30)\n"
    "  --free-running      stream as fast as the program takes frames (benchmarks)\n"
    "  --full-speed        full-speed ports (64-byte bulk packets) instead of high speed\n"
    "  --fault NAME[:COUNT|:forever]  arm a fault on every camera (repeatable)\n"
    "  --script FILE       run the events of FILE (unplug, replug, faults) during the run\n"
    "  --flash-dir DIR     keep the cameras' flash in DIR/camera-N between runs\n"
    "  --quiet             print nothing but errors\n"
    "  --help              show this text\n"
    "Exit status: PROGRAM's, 128+signal if a signal ended it, 125 if the runner failed,\n"
    "127 if PROGRAM could not be started.\n";

struct place {
    uint8_t bus = 1;
    uint8_t port = 0;
};

// What the command line asked for. The initializers here are the defaults for options that are not
// given.
struct options {
    int cameras = 1;
    std::vector<place> places;
    // Template for the cameras: run() copies it for each one and replaces bus and port where a
    // --place was given.
    vexa_sim::rig_camera_config camera;
    std::vector<std::pair<std::string, int>> faults;
    std::string script;
    std::string flash_dir;
    bool quiet = false;
    std::vector<std::string> program;
};

// Process id of the running program, or 0 before it is started and after it has been reaped. run()
// writes it and the signal handler reads it.
std::atomic<pid_t> g_child{0};
// A signal handler may touch an atomic only if it is lock-free; with a lock inside, a signal
// arriving during a store could deadlock.
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Signals sent to the runner by another process go on to the program (a terminal's signals
// reach the program directly, being in its process group).
void forward_signal(int sig, siginfo_t *info, void * /*ctx*/) {
    const pid_t child = g_child.load();
    // A Ctrl-C at the terminal comes with another si_code, so it is not passed on and the program
    // does not get it twice. The check for a positive id matters because kill(0, sig) would signal
    // the runner's whole process group.
    if (child > 0 && (info->si_code == SI_USER || info->si_code == SI_QUEUE)) kill(child, sig);
}

// Returns the exit status, so that callers can print the message and leave in one return
// statement.
int usage_error(const std::string &msg) {
    std::fprintf(stderr, "vexa-sim-run: %s\n(see vexa-sim-run --help)\n", msg.c_str());
    return kExitRunner;
}

// Accepts a decimal number in lo..hi that fills the whole string; *out is left alone on failure.
bool parse_int(const std::string &s, long lo, long hi, long *out) {
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    // The empty string needs its own test: strtol returns 0 for it with end at the terminator,
    // which would pass as a number. For "12x" end stops at the x and the string is refused.
    if (s.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// 0 when parsed, else the exit status.
int parse_args(int argc, char **argv, options *o) {
    int i = 1;
    // Takes the argument after the current option by advancing the loop's own index. It does not
    // look at what it takes: in "--cameras --quiet" the value is "--quiet", which parse_int then
    // refuses.
    const auto value = [&](const char *name, std::string *out) {
        if (i + 1 >= argc) return false;
        *out = argv[++i];
        (void)name;
        return true;
    };
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        std::string v;
        long n = 0;
        if (a == "--") {
            // Leaves i at the program's name, where the second loop picks up.
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::puts("\nscenes:");
            for (const std::string &s : vexa_sim::scene_names())
                std::printf("  %s\n", s.c_str());
            std::puts("faults:");
            for (const std::string &f : vexa_sim::fault_names())
                std::printf("  %s\n", f.c_str());
            std::exit(0);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--free-running") {
            o->camera.free_running = true;
        } else if (a == "--full-speed") {
            o->camera.full_speed = true;
        } else if (a == "--cameras") {
            if (!value("cameras", &v) || !parse_int(v, 0, kMaxCameras, &n))
                return usage_error("--cameras wants a number 0.." + std::to_string(kMaxCameras));
            o->cameras = static_cast<int>(n);
        } else if (a == "--place") {
            long bus = 0, port = 0;
            // A missing value and a value without a dash both end up as npos, so one message
            // serves both. For "1-4" the dash is at index 1, giving bus "1" and port "4".
            const size_t dash = value("place", &v) ? v.find('-') : std::string::npos;
            // The limit of 255 is what makes the narrowing to uint8_t below lossless. "1-2-3"
            // fails too, since its port part "2-3" is not a whole number.
            if (dash == std::string::npos || !parse_int(v.substr(0, dash), 1, 255, &bus) ||
                !parse_int(v.substr(dash + 1), 1, 255, &port))
                return usage_error("--place wants BUS-PORT, both 1..255, e.g. 1-4");
            o->places.push_back({static_cast<uint8_t>(bus), static_cast<uint8_t>(port)});
        } else if (a == "--product") {
            if (!value("product", &v) || !vexa_sim::parse_product(v, &o->camera.product))
                return usage_error("--product wants epc or pattern");
        } else if (a == "--scene") {
            // The scene is built here just to check the name; the configuration keeps the name,
            // not this scene.
            if (!value("scene", &v) || !vexa_sim::make_named_scene(v)) {
                std::string known;
                for (const std::string &s : vexa_sim::scene_names())
                    known += " " + s;
                return usage_error("--scene wants one of:" + known);
            }
            o->camera.scene = v;
        } else if (a == "--fps") {
            if (!value("fps", &v) ||
                !parse_int(v, vexa_sim::kMinFrameRate_fps, vexa_sim::kMaxFrameRate_fps, &n))
                return usage_error("--fps wants a frame rate " +
                                   std::to_string(vexa_sim::kMinFrameRate_fps) + ".." +
                                   std::to_string(vexa_sim::kMaxFrameRate_fps));
            o->camera.fps = static_cast<uint32_t>(n);
        } else if (a == "--fault") {
            std::string name, why;
            int count = 0;
            if (!value("fault", &v)) return usage_error("--fault wants NAME[:COUNT]");
            if (!vexa_sim::parse_fault(v, &name, &count, &why)) return usage_error(why);
            // Collected here and armed in run(), once the cameras exist.
            o->faults.emplace_back(name, count);
        } else if (a == "--script") {
            if (!value("script", &o->script)) return usage_error("--script wants a file");
        } else if (a == "--flash-dir") {
            if (!value("flash-dir", &o->flash_dir))
                return usage_error("--flash-dir wants a directory");
        } else {
            return usage_error("unknown option '" + std::string(a) + "'");
        }
    }
    // Arguments after "--" are passed on untouched, even those that look like the runner's
    // options.
    for (; i < argc; ++i)
        o->program.emplace_back(argv[i]);
    if (o->program.empty()) return usage_error("no PROGRAM after --");
    // Checked after the loop so that --place may come before --cameras. Fewer places than cameras
    // is fine: the remaining cameras keep the default placement.
    if (o->places.size() > static_cast<size_t>(o->cameras))
        return usage_error("more --place options than cameras");
    return 0;
}

// The program's environment: ours, with the preload added, the run marked, and ASan told
// that a preloaded library ahead of its runtime is intended.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    std::string preload = kPreload;
    std::string asan = "verify_asan_link_order=0";
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view kv = *e;
        if (kv.starts_with("LD_PRELOAD=")) {
            const std::string_view old = kv.substr(11);
            // Libraries already preloaded keep their place in front: "a.so" becomes
            // "a.so:libumockdev-preload.so.0". 11 is the length of "LD_PRELOAD=".
            if (!old.empty()) preload = std::string(old).append(":").append(kPreload);
        } else if (kv.starts_with("ASAN_OPTIONS=")) {
            const std::string_view old = kv.substr(13);
            // Our flag goes last because ASan reads its options in order and a later setting
            // overrides an earlier one.
            if (!old.empty()) asan = std::string(old).append(":").append(asan);
        } else if (!kv.starts_with("VEXA_SIM_RUN=")) {
            env.emplace_back(kv);
        }
    }
    // The loop left these three variables out of the copy, so each appears once in the result.
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("ASAN_OPTIONS=" + asan);
    // run() refuses to start when it finds this variable, which keeps one runner from being
    // started inside another.
    env.emplace_back("VEXA_SIM_RUN=1");
    return env;
}

// Plays the script's events in order on a thread of its own, while the main thread waits for the
// program. It holds a reference to the rig, so stop() must have returned before the rig is
// destroyed.
class script_runner {
public:
    script_runner(vexa_sim::rig &r, std::vector<vexa_sim::script_event> events, bool quiet)
        : rig_(r), events_(std::move(events)), quiet_(quiet) {}
    // Harmless after an explicit stop(): a joined thread is no longer joinable.
    ~script_runner() { stop(); }

    void start() {
        // Set before the thread is created, so the thread can read it without a lock.
        start_ = clock_type::now();
        if (!events_.empty()) thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            // The flag changes under the lock so that a waiter cannot test it, miss the
            // notification and then sleep on until its time is up.
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // An event already being carried out is finished first; after the join nothing here
        // touches the cameras.
        if (thread_.joinable()) thread_.join();
    }

private:
    // False when the run ended first.
    bool sleep_until(clock_type::time_point t) {
        std::unique_lock lk(mu_);
        // wait_until returns the predicate's value, so a stop gives false and reaching t gives
        // true. A time already past returns without sleeping.
        return !cv_.wait_until(lk, t, [this] { return stopping_; });
    }

    // Blocks until the event is due; false means that stop() came first and the event must not be
    // carried out.
    bool wait_for(const vexa_sim::script_event &e) {
        using trig = vexa_sim::script_event::trigger;
        if (e.when == trig::at) return sleep_until(start_ + e.time);
        // Counted from the end of the previous event: if that one finished at 2.1 s, an event 1 s
        // after it is due at 3.1 s.
        if (e.when == trig::after) return sleep_until(last_ + e.time);
        // The remaining triggers depend on the firmware's state, which is polled every kPoll. A
        // stop still ends the wait at once, through sleep_until.
        for (;;) {
            vexa_sim::virtual_camera *c = rig_.camera(e.watch);
            if (c != nullptr) {
                const vexa_sim::camera_firmware &fw = c->firmware();
                // The comparison is >= because several frames may go out between two looks. A
                // count already reached fires immediately.
                if (e.when == trig::frames ? fw.frames_sent() >= e.frames : fw.streaming())
                    return true;
            }
            if (!sleep_until(clock_type::now() + kPoll)) return false;
        }
    }

    // Carries out one event and logs it. A failure is printed, even with --quiet, but neither ends
    // the script nor changes the exit status.
    void act(const vexa_sim::script_event &e) {
        using action = vexa_sim::script_event::action;
        vexa_sim::virtual_camera *c = rig_.camera(e.camera);
        std::string error;
        bool ok = c != nullptr;
        if (ok) {
            switch (e.what) {
                case action::unplug:
                    c->unplug();
                    break;
                case action::replug:
                    ok = c->replug(&error);
                    break;
                case action::fault:
                    ok = vexa_sim::arm_named_fault(c->firmware(), e.fault, e.fault_count, &error);
                    break;
                case action::clear:
                    c->firmware().fault_clear();
                    break;
            }
        }
        const double t = std::chrono::duration<double>(clock_type::now() - start_).count();
        if (!ok) {
            std::fprintf(stderr, "vexa-sim-run: %.2f s: script line %d: cannot %s: %s\n", t, e.line,
                         vexa_sim::describe(e).c_str(), error.c_str());
        } else if (!quiet_) {
            std::fprintf(stderr, "vexa-sim-run: %.2f s: %s\n", t, vexa_sim::describe(e).c_str());
        }
    }

    void run() {
        // Lets a script begin with an "after" event, which then counts from the start of the run.
        last_ = start_;
        for (const vexa_sim::script_event &e : events_) {
            if (!wait_for(e)) return;
            act(e);
            // Taken after the action, so the time a replug needs does not shorten the delay that
            // follows.
            last_ = clock_type::now();
        }
    }

    vexa_sim::rig &rig_;
    std::vector<vexa_sim::script_event> events_;
    bool quiet_;
    clock_type::time_point start_{};
    clock_type::time_point last_{};  ///< script thread only
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;  ///< guarded by mu_
    std::thread thread_;
};

// Loading and saving both go through this, with the rig's camera number, so a camera finds its own
// flash again in the next run.
std::string flash_dir_of(const options &o, int number) {
    return o.flash_dir + "/camera-" + std::to_string(number);
}

int run(int argc, char **argv) {
    options o;
    if (const int rc = parse_args(argc, argv, &o); rc != 0) return rc;
    if (std::getenv("VEXA_SIM_RUN") != nullptr)
        return usage_error("already running under vexa-sim-run (VEXA_SIM_RUN is set)");

    // The script is parsed before the testbed is created, so a mistake in it is reported before
    // anything is set up.
    std::vector<vexa_sim::script_event> events;
    if (!o.script.empty()) {
        std::ifstream in(o.script);
        if (!in) return usage_error("cannot read the script " + o.script);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        std::string why;
        if (!vexa_sim::parse_script(text, o.cameras, &events, &why))
            return usage_error(o.script + ": " + why);
    }

    // A program that has gone away must not take the runner with it.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<vexa_sim::rig> rig = vexa_sim::rig::create(&error);
    if (!rig) {
        std::fprintf(stderr, "vexa-sim-run: no virtual USB bus: %s\n", error.c_str());
        return kExitRunner;
    }
    // Bus 1 is added even with --cameras 0, so the program then runs with a bus that has no
    // cameras.
    if (!rig->add_bus(1, &error)) {
        std::fprintf(stderr, "vexa-sim-run: %s\n", error.c_str());
        return kExitRunner;
    }
    for (int i = 0; i < o.cameras; ++i) {
        // A copy per camera, so that one camera's place does not carry over to the next.
        vexa_sim::rig_camera_config c = o.camera;
        if (static_cast<size_t>(i) < o.places.size()) {
            c.bus = o.places[i].bus;
            c.port = o.places[i].port;
        }
        // 0 means failure; other values are the number by which the rig finds the camera again.
        const int n = rig->add(c, &error);
        if (n == 0) {
            std::fprintf(stderr, "vexa-sim-run: camera %d: %s\n", i + 1, error.c_str());
            return kExitRunner;
        }
        vexa_sim::virtual_camera &cam = *rig->camera(n);
        // The result is ignored because parse_fault has already accepted these names.
        for (const auto &[name, count] : o.faults)
            vexa_sim::arm_named_fault(cam.firmware(), name, count, nullptr);
        if (!o.flash_dir.empty() &&
            !vexa_sim::load_flash(cam.firmware().flash(), flash_dir_of(o, n), &error)) {
            std::fprintf(stderr, "vexa-sim-run: camera %d: %s\n", n, error.c_str());
            return kExitRunner;
        }
        if (!o.quiet) {
            const std::string rate =
                c.free_running ? std::string("free running") : std::to_string(c.fps) + " fps";
            // Bus, port and address are read back from the camera, since c does not tell where a
            // camera without --place ended up. The line goes to stderr to keep the program's
            // stdout unmixed.
            std::fprintf(stderr, "vexa-sim-run: camera %d: %s%s%s at %u-%u (address %u), %s%s\n", n,
                         vexa_sim::product_name(c.product),
                         c.product == vexa_sim::product_kind::epc ? ", scene " : "",
                         c.product == vexa_sim::product_kind::epc ? c.scene.c_str() : "",
                         cam.options().bus, cam.options().port, cam.address(), rate.c_str(),
                         c.full_speed ? ", full speed" : "");
        }
    }

    struct sigaction sa {};
    sa.sa_sigaction = forward_signal;
    // SA_SIGINFO makes the kernel pass the siginfo_t that the handler reads; SA_RESTART resumes an
    // interrupted waitpid. Handling these signals at all keeps the runner alive to save the flash
    // and return the program's status.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    std::vector<std::string> env = child_environment();
    std::vector<char *> envp;
    // envp and args below hold pointers into the strings of env and o.program, so neither vector
    // may change until the program has been spawned.
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    // posix_spawnp finds the end of both arrays by a null pointer.
    envp.push_back(nullptr);
    std::vector<char *> args;
    args.reserve(o.program.size() + 1);
    for (std::string &a : o.program)
        args.push_back(a.data());
    args.push_back(nullptr);

    // Declared after the rig and therefore destroyed before it, so the script thread is joined
    // first even if an exception leaves this function.
    script_runner script(*rig, std::move(events), o.quiet);
    pid_t pid = 0;
    // The script's clock starts just before the spawn, so its times include the program's own
    // start-up.
    script.start();
    // Searches PATH for a name without a slash. The error is the return value, not errno, hence
    // strerror(spawn_rc) below.
    const int spawn_rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data());
    int status = 0;
    int rc = 0;
    if (spawn_rc != 0) {
        std::fprintf(stderr, "vexa-sim-run: cannot start %s: %s\n", args[0],
                     std::strerror(spawn_rc));
        rc = kExitNoExec;
    } else {
        g_child.store(pid);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The id is free for reuse once the program is reaped; a signal forwarded later could hit
        // an unrelated process.
        g_child.store(0);
        // Exit status 3 stays 3, and a crash by SIGSEGV (11) becomes 139.
        rc = WIFEXITED(status)     ? WEXITSTATUS(status)
             : WIFSIGNALED(status) ? kExitSignal + WTERMSIG(status)
                                   : kExitRunner;
    }
    // Must come before the flash is saved and the rig destroyed, because an event could still
    // unplug or replug a camera.
    script.stop();

    if (!o.flash_dir.empty()) {
        for (const int n : rig->numbers()) {
            // A failed save is reported, but the exit status remains the program's.
            if (!vexa_sim::save_flash(rig->camera(n)->firmware().flash(), flash_dir_of(o, n),
                                      &error))
                std::fprintf(stderr, "vexa-sim-run: camera %d: %s\n", n, error.c_str());
        }
    }
    rig.reset();
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    // Catching here guarantees that the stack is unwound, so the script thread is joined and the
    // rig destroyed; an uncaught exception may end the process without running destructors.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa-sim-run: %s\n", e.what());
        return kExitRunner;
    }
}
