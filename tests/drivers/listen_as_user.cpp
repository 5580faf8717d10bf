// A listener of another user on the engine port, started (exec'd) by the
// tests so that no test process forks while its threads run:
//
//   listen_as_user UID BACKLOG PORT
//
// drops to that user (the group of the same number, no supplementary
// groups), listens on 127.0.0.1:PORT with that backlog without ever
// accepting, writes "y" to standard output (or "n" when any step failed)
// and waits to be killed. Needs root.
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto user = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const int backlog = std::atoi(argv[2]);
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 10));
  char outcome = 'n';
  if (::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, backlog) == 0) {
      outcome = 'y';
    }
  }
  (void)!::write(STDOUT_FILENO, &outcome, 1);
  while (true) ::pause();
}
