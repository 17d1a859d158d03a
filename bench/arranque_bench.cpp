// Start-up time (exec to the start-up line, which is printed once the port listens) and idle
// resident memory, over several starts of the real binary.
//   build/bench/arranque_bench [starts]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Returns the VmRSS figure of /proc/<pid>/status, which the kernel reports in kB; std::stol skips
// the spaces after the colon and stops at " kB". Returns -1 when the file cannot be read or has no
// such line.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int veces = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string bin = std::string(VELMORA_RAIZ_BENCH) + "/build/velmora-unificado";
  std::vector<double> ms;
  std::vector<long> kib;
  char plantilla[] = "/tmp/velmora-arranque-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. The directory
  // holds the files named in the child's environment and is removed at the end.
  const std::string dir = mkdtemp(plantilla);
  for (int i = 0; i < veces; ++i) {
    int tubo[2];
    if (pipe(tubo) != 0) return 1;
    posix_spawn_file_actions_t acc;
    posix_spawn_file_actions_init(&acc);
    // The child's stdout becomes the pipe's write end so the parent can watch for the start-up
    // line. The child closes the read end, and its stderr goes to /dev/null.
    posix_spawn_file_actions_adddup2(&acc, tubo[1], 1);
    posix_spawn_file_actions_addclose(&acc, tubo[0]);
    posix_spawn_file_actions_addopen(&acc, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"TALVEK_HMAC_SECRET=bench", "PUERTO=0", "RUTA_FEDERACION=" + dir + "/f.json",
                                    "RUTA_MEMORIA_MIREL=" + dir + "/m.json", "RUTA_SHA256SUMS=" + dir + "/S",
                                    "NODO_RPC=http://127.0.0.1:9", "ZK_URL=http://127.0.0.1:9",
                                    "MODELO_URL=http://127.0.0.1:9", "NUVEL_URL=http://127.0.0.1:9",
                                    "ZMQ_BLOQUES=tcp://127.0.0.1:9", "ZMQ_TX=tcp://127.0.0.1:9"};
    std::vector<char*> envp;
    // envp points into the strings of env, so env must outlive the posix_spawn call. The child
    // gets only this environment, not the parent's.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* args[] = {const_cast<char*>(bin.c_str()), nullptr};
    pid_t pid;
    const auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, bin.c_str(), &acc, nullptr, args, envp.data()) != 0) return 1;
    // Closing the parent's copy of the write end lets read return 0 if the child dies, which ends
    // the loop instead of blocking.
    close(tubo[1]);
    std::string salida;
    char buf[512];
    // Reads until the marker and a newline after it have both arrived. Searching the accumulated
    // text finds a marker even when it is split across reads.
    while (salida.find("[unificado]") == std::string::npos || salida.find('\n', salida.find("[unificado]")) == std::string::npos) {
      const ssize_t n = read(tubo[0], buf, sizeof buf);
      if (n <= 0) break;
      salida.append(buf, static_cast<std::size_t>(n));
    }
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));  // idle
    kib.push_back(rss_kib(pid));
    // Reaping the killed child means no earlier instance is still running when the next start is
    // timed.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(tubo[0]);
    posix_spawn_file_actions_destroy(&acc);
  }
  // Sorting lets front, middle and back give min, median and max; with 20 starts the median is
  // element 10. Times and memory are sorted separately, so the two medians can come from different
  // starts.
  std::sort(ms.begin(), ms.end());
  std::sort(kib.begin(), kib.end());
  std::printf("exec to listening: min %.2f ms, median %.2f ms, max %.2f ms (%d starts)\n", ms.front(),
              ms[ms.size() / 2], ms.back(), veces);
  std::printf("idle resident memory after 1 s: min %.1f MiB, median %.1f MiB, max %.1f MiB\n", kib.front() / 1024.0,
              kib[kib.size() / 2] / 1024.0, kib.back() / 1024.0);
  std::string rm = "rm -rf " + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
