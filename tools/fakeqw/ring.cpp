#include "tools/fakeqw/ring.hpp"

#ifdef TELVO_FAKEQW_RING
#include <liburing.h>
#include <poll.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <deque>
#endif

#include <utility>

namespace fakeqw::detail {

#ifndef TELVO_FAKEQW_RING

struct Ring::State {};

std::unique_ptr<Ring> Ring::open(std::size_t) {
    return nullptr;
}
Ring::Ring(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ring::~Ring() = default;
void Ring::receive(int, std::size_t) {}
void Ring::watchForStop(int) {}
void Ring::send(int, const sockaddr_in&, std::vector<std::string>) {}
Ring::Waited Ring::wait(std::vector<Arrived>&) {
    return Waited::Failed;
}

#else

namespace {

constexpr unsigned kSubmissions = 4096;
// Every port's datagram and every reply's send completes here; the kernel keeps what
// overflows, and a receive it ends for want of room is started again.
constexpr unsigned kCompletions = 32768;
// A power of two, as the kernel's ring of provided buffers wants.
constexpr unsigned kBuffers = 1024;
constexpr unsigned short kGroup = 0;
// What the kernel writes before a datagram in a provided buffer.
constexpr std::size_t kHeaderRoom = sizeof(io_uring_recvmsg_out) + sizeof(sockaddr_in);

enum class Tag : std::uint64_t { Receive, Send, Stop };
constexpr int kTagShift = 56;

std::uint64_t tagged(Tag tag, std::uint64_t value) {
    return (static_cast<std::uint64_t>(tag) << kTagShift) | value;
}
Tag tagOf(std::uint64_t data) {
    return static_cast<Tag>(data >> kTagShift);
}
std::size_t valueOf(std::uint64_t data) {
    return static_cast<std::size_t>(data & ((std::uint64_t{1} << kTagShift) - 1));
}

// Anonymous memory: a buffer's pages cost nothing until a datagram lands in them.
class Mapping {
  public:
    explicit Mapping(std::size_t bytes)
        : bytes_(bytes),
          at_(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~Mapping() {
        if (ok()) ::munmap(at_, bytes_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return at_ != MAP_FAILED; }
    char* bytes() const { return static_cast<char*>(at_); }

  private:
    std::size_t bytes_;
    void* at_;
};

}  // namespace

struct Ring::State {
    struct Outgoing {
        std::string bytes;
        sockaddr_in to{};
        iovec piece{};
        msghdr header{};
    };

    explicit State(std::size_t datagramBytes)
        : bufferBytes(datagramBytes + kHeaderRoom),
          bufferRing(kBuffers * sizeof(io_uring_buf)),
          buffers(kBuffers * bufferBytes) {
        receiveForm.msg_namelen = sizeof(sockaddr_in);
    }
    ~State() {
        // Cancels what is under way before its memory goes.
        if (ringOpen) io_uring_queue_exit(&ring);
    }

    bool start();
    io_uring_sqe* entry();
    void arm(std::size_t receiver);
    void recycle(unsigned buffer);
    void received(const io_uring_cqe& done, std::vector<Arrived>& arrived);

    std::size_t bufferBytes;
    Mapping bufferRing;
    Mapping buffers;
    io_uring ring{};
    bool ringOpen = false;
    // The form every multishot receive fills: the sender's address, no control data.
    msghdr receiveForm{};
    struct Receiver {
        int fd;
        std::size_t endpoint;
    };
    std::vector<Receiver> receivers;  // to start a receive again
    std::deque<Outgoing> outgoing;    // stays put while the kernel sends
    std::vector<std::size_t> freeOutgoing;
    int recycled = 0;
    bool failed = false;
};

bool Ring::State::start() {
    if (!bufferRing.ok() || !buffers.ok()) return false;
    io_uring_params params{};
    // The server thread makes the ring and alone submits to it, so the kernel may keep the
    // work of completions until that thread asks for them, instead of interrupting it.
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER |
                   IORING_SETUP_DEFER_TASKRUN;
    params.cq_entries = kCompletions;
    if (io_uring_queue_init_params(kSubmissions, &ring, &params) != 0) return false;
    ringOpen = true;

    auto* provided = reinterpret_cast<io_uring_buf_ring*>(bufferRing.bytes());
    io_uring_buf_ring_init(provided);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(provided);
    registration.ring_entries = kBuffers;
    registration.bgid = kGroup;
    if (io_uring_register_buf_ring(&ring, &registration, 0) != 0) return false;
    for (unsigned i = 0; i < kBuffers; ++i) recycle(i);
    io_uring_buf_ring_advance(provided, std::exchange(recycled, 0));
    return true;
}

// A free submission entry; a full queue goes to the kernel first.
io_uring_sqe* Ring::State::entry() {
    if (auto* sqe = io_uring_get_sqe(&ring)) return sqe;
    io_uring_submit(&ring);
    return io_uring_get_sqe(&ring);
}

void Ring::State::arm(std::size_t receiver) {
    auto* sqe = entry();
    if (!sqe) {
        failed = true;
        return;
    }
    io_uring_prep_recvmsg_multishot(sqe, receivers[receiver].fd, &receiveForm, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data64(sqe, tagged(Tag::Receive, receiver));
}

void Ring::State::recycle(unsigned buffer) {
    auto* provided = reinterpret_cast<io_uring_buf_ring*>(bufferRing.bytes());
    io_uring_buf_ring_add(provided, buffers.bytes() + buffer * bufferBytes,
                          static_cast<unsigned>(bufferBytes), static_cast<unsigned short>(buffer),
                          io_uring_buf_ring_mask(kBuffers), recycled++);
}

void Ring::State::received(const io_uring_cqe& done, std::vector<Arrived>& arrived) {
    const auto receiver = valueOf(done.user_data);
    if (done.flags & IORING_CQE_F_BUFFER) {
        const auto buffer = done.flags >> IORING_CQE_BUFFER_SHIFT;
        auto* out = io_uring_recvmsg_validate(buffers.bytes() + buffer * bufferBytes, done.res,
                                              &receiveForm);
        if (done.res >= 0 && out && out->namelen >= sizeof(sockaddr_in)) {
            Arrived datagram{receivers[receiver].endpoint, {}, {}};
            std::memcpy(&datagram.from, io_uring_recvmsg_name(out), sizeof datagram.from);
            datagram.bytes.assign(
                static_cast<const char*>(io_uring_recvmsg_payload(out, &receiveForm)),
                io_uring_recvmsg_payload_length(out, done.res, &receiveForm));
            arrived.push_back(std::move(datagram));
        }
        recycle(buffer);
    }
    // A kernel without multishot receives says so at once; epoll serves then.
    if (done.res == -EINVAL) {
        failed = true;
        return;
    }
    // The kernel ends a receive when the buffers or the completions run out for a moment.
    if (!(done.flags & IORING_CQE_F_MORE)) arm(receiver);
}

Ring::Ring(std::unique_ptr<State> state) : state_(std::move(state)) {}
Ring::~Ring() = default;

std::unique_ptr<Ring> Ring::open(std::size_t datagramBytes) {
    auto state = std::make_unique<State>(datagramBytes);
    if (!state->start()) return nullptr;
    return std::unique_ptr<Ring>(new Ring(std::move(state)));
}

void Ring::receive(int fd, std::size_t endpoint) {
    state_->receivers.push_back({fd, endpoint});
    state_->arm(state_->receivers.size() - 1);
}

void Ring::watchForStop(int fd) {
    auto* sqe = state_->entry();
    if (!sqe) {
        state_->failed = true;
        return;
    }
    io_uring_prep_poll_add(sqe, fd, POLLIN);
    io_uring_sqe_set_data64(sqe, tagged(Tag::Stop, 0));
}

void Ring::send(int fd, const sockaddr_in& to, std::vector<std::string> datagrams) {
    auto& s = *state_;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        auto* sqe = s.entry();
        if (!sqe) return;  // a lost reply is what UDP does anyway
        std::size_t slot = s.outgoing.size();
        if (s.freeOutgoing.empty()) {
            s.outgoing.emplace_back();
        } else {
            slot = s.freeOutgoing.back();
            s.freeOutgoing.pop_back();
        }
        auto& out = s.outgoing[slot];
        out.bytes = std::move(datagrams[i]);
        out.to = to;
        out.piece = {out.bytes.data(), out.bytes.size()};
        out.header = {};
        out.header.msg_name = &out.to;
        out.header.msg_namelen = sizeof out.to;
        out.header.msg_iov = &out.piece;
        out.header.msg_iovlen = 1;
        io_uring_prep_sendmsg(sqe, fd, &out.header, 0);
        io_uring_sqe_set_data64(sqe, tagged(Tag::Send, slot));
        // One reply's datagrams leave in order even when the socket has to wait for room.
        if (i + 1 < datagrams.size()) sqe->flags |= IOSQE_IO_LINK;
    }
}

Ring::Waited Ring::wait(std::vector<Arrived>& arrived) {
    auto& s = *state_;
    if (s.failed) return Waited::Failed;
    const int submitted = io_uring_submit_and_wait(&s.ring, 1);
    if (submitted < 0 && submitted != -EINTR) return Waited::Failed;

    bool stop = false;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe* done = nullptr;
    io_uring_for_each_cqe(&s.ring, head, done) {
        ++seen;
        switch (tagOf(done->user_data)) {
            case Tag::Receive:
                s.received(*done, arrived);
                break;
            case Tag::Send: {
                const auto slot = valueOf(done->user_data);
                s.outgoing[slot].bytes = {};
                s.freeOutgoing.push_back(slot);
                break;
            }
            case Tag::Stop:
                stop = true;
                break;
        }
    }
    io_uring_cq_advance(&s.ring, seen);
    if (s.recycled > 0)
        io_uring_buf_ring_advance(reinterpret_cast<io_uring_buf_ring*>(s.bufferRing.bytes()),
                                  std::exchange(s.recycled, 0));
    if (stop) return Waited::Stop;
    return s.failed ? Waited::Failed : Waited::Going;
}

#endif

}  // namespace fakeqw::detail
