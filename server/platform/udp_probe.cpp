// Bind test of one UDP port.
#include "platform/udp_probe.h"
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds a UDP socket with SO_REUSEADDR to every address on the port and closes it at once. The
// result tells whether the engine's own bind would succeed, without the probe keeping the port.
int UdpProbePort(uint16_t port, int *error)
{
    *error = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    int result = 1;
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        *error = errno;
        result = 0;
    }
    close(fd);
    return result;
}
