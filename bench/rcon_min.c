/* The baseline of the telvo-rcon figure: the fewest steps that put the same datagrams on
 * the wire and read the same reply. The status query, its answer (or 1 s), the hashed
 * request, then every reply datagram until QUIET_MS pass without one; the printed text
 * goes to standard output.
 *   rcon_min IPV4 PORT PASSWORD QUIET_MS COMMAND
 * COMMAND's words are split at blanks only, which is all the figure's command needs. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void upper_hex(const unsigned char* bytes, size_t count, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: rcon_min IPV4 PORT PASSWORD QUIET_MS COMMAND\n");
        return 2;
    }
    const char* password = argv[3];
    const int quiet = atoi(argv[4]);
    const char* command = argv[5];
    struct sockaddr_in server = {0};
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) return 2;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 3;
    static char buffer[65536];
    struct pollfd ready = {fd, POLLIN, 0};

    sendto(fd, "\xFF\xFF\xFF\xFFstatus\n", 11, 0, (struct sockaddr*)&server, sizeof server);
    if (poll(&ready, 1, 1000) == 1) recv(fd, buffer, sizeof buffer, 0);

    unsigned char stampBytes[8];
    uint64_t now = (uint64_t)time(NULL);
    for (int i = 0; i < 8; ++i, now >>= 8) stampBytes[i] = (unsigned char)(now & 0xFF);
    char stamp[17];
    upper_hex(stampBytes, 8, stamp);
    char hashed[2048];
    int length = snprintf(hashed, sizeof hashed, "rcon %s%s ", password, stamp);
    for (const char* word = command; *word;) {
        while (*word == ' ') ++word;
        const char* end = word;
        while (*end && *end != ' ') ++end;
        if (end > word)
            length += snprintf(hashed + length, sizeof hashed - (size_t)length, "%.*s ",
                               (int)(end - word), word);
        word = end;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_Digest(hashed, (size_t)length, digest, &digestSize, EVP_sha1(), NULL);
    char digestHex[2 * EVP_MAX_MD_SIZE + 1];
    upper_hex(digest, digestSize, digestHex);
    char request[2048] = {0};
    const int textSize = snprintf(request, sizeof request, "\xFF\xFF\xFF\xFFrcon %s%s %s",
                                  digestHex, stamp, command);
    const size_t requestSize = textSize + 1 > 256 ? (size_t)textSize + 1 : 256;
    sendto(fd, request, requestSize, 0, (struct sockaddr*)&server, sizeof server);

    int wait = 2000;
    while (poll(&ready, 1, wait) == 1) {
        const ssize_t got = recv(fd, buffer, sizeof buffer - 1, 0);
        if (got > 5) {
            buffer[got] = '\0';
            fputs(buffer + 5, stdout);
        }
        wait = quiet;
    }
    close(fd);
    return 0;
}
