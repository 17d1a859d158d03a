// Readiness notification: the real binary tells a manager's notify socket "READY=1" once its
// start-up line is out, from its own pid.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "apoyo/servicio.hpp"

namespace {

using namespace std::chrono_literals;

// A unix datagram socket as a service manager binds it, with sender credentials attached.
class SocketAviso {
 public:
  explicit SocketAviso(std::string ruta) : ruta_(std::move(ruta)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ruta_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + ruta_);
    int uno = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &uno, sizeof uno);
  }
  ~SocketAviso() { ::close(fd_); }

  struct Aviso {
    std::string texto;
    pid_t pid = 0;
  };
  std::optional<Aviso> recibir(std::chrono::milliseconds limite) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limite.count())) <= 0) return std::nullopt;
    char datos[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{datos, sizeof datos};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) return std::nullopt;
    Aviso a{std::string(datos, static_cast<std::size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        a.pid = cred.pid;
      }
    }
    return a;
  }

 private:
  std::string ruta_;
  int fd_ = -1;
};

TEST(Notificar, ReadyReachesTheManagerAfterTheStartUpLine) {
  APOYO_SIN_FICHEROS_DE_SECRETO();
  apoyo::DirTemporal dir;
  SocketAviso socket((dir / "notify").string());
  apoyo::Servicio s({{"NOTIFY_SOCKET", (dir / "notify").string()}});  // returns once the line is out
  const auto aviso = socket.recibir(10s);
  ASSERT_TRUE(aviso);
  EXPECT_EQ(aviso->texto, "READY=1");
  EXPECT_EQ(aviso->pid, s.proceso().pid());
  // Once only.
  EXPECT_FALSE(socket.recibir(300ms));
}

}  // namespace
