// Start-up time of `korvel --version` next to a statically linked hello-world.
//
// Usage: bench_startup [path/to/korvel] [runs]
// Builds the hello-world with the system C compiler into a temporary directory, runs both
// programs `runs` times (default 300) after a warm-up, and prints the median and 90th
// percentile wall times, the median CPU time (less sensitive to a busy machine) and the
// ratios of the medians.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Sample {
  double wall_us;
  double cpu_us;  // user + system time of the child
};

// Runs the program with stdout and stderr sent to /dev/null; returns its wall and CPU times,
// negative when it failed.
Sample run_once(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, -1};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, -1};
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return {std::chrono::duration<double, std::micro>(end - start).count(),
          micros(usage.ru_utime) + micros(usage.ru_stime)};
}

struct Figures {
  double median;
  double p90;
  double cpu_median;
};

Figures measure(const std::vector<std::string>& argv, int runs) {
  for (int i = 0; i < 20; ++i) run_once(argv);
  std::vector<double> times;
  std::vector<double> cpu;
  for (int i = 0; i < runs; ++i) {
    Sample s = run_once(argv);
    if (s.wall_us < 0) {
      std::fprintf(stderr, "failed to run %s\n", argv[0].c_str());
      std::exit(1);
    }
    times.push_back(s.wall_us);
    cpu.push_back(s.cpu_us);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  return {times[times.size() / 2], times[times.size() * 9 / 10], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path korvel = argc > 1 ? fs::path(argv[1]) : self.parent_path().parent_path() / "korvel";
  int runs = argc > 2 ? std::max(10, std::atoi(argv[2])) : 300;
  if (!fs::exists(korvel)) {
    std::fprintf(stderr, "korvel binary not found: %s\n", korvel.c_str());
    return 1;
  }

  fs::path dir = fs::temp_directory_path() / ("korvel-bench-startup-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "hello.c") << "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";
  std::string compile =
      "cc -O2 -static -o '" + (dir / "hello").string() + "' '" + (dir / "hello.c").string() + "'";
  if (std::system(compile.c_str()) != 0) {
    std::fprintf(stderr, "could not build the static hello-world (%s)\n", compile.c_str());
    fs::remove_all(dir);
    return 1;
  }

  Figures hello = measure({(dir / "hello").string()}, runs);
  Figures version = measure({korvel.string(), "--version"}, runs);
  Figures help = measure({korvel.string(), "--help"}, runs);
  fs::remove_all(dir);

  std::printf("runs per program: %d\n", runs);
  auto row = [](const char* name, const Figures& f) {
    std::printf("%-24s wall median %7.0f us  p90 %7.0f us   cpu median %7.0f us\n", name, f.median, f.p90,
                f.cpu_median);
  };
  row("static hello-world", hello);
  row("korvel --version", version);
  row("korvel --help (plain)", help);
  std::printf("ratio korvel --version / hello: wall %.2f, cpu %.2f (target <= 2.00)\n",
              version.median / hello.median,
              hello.cpu_median > 0 ? version.cpu_median / hello.cpu_median : 0.0);
  return 0;
}
