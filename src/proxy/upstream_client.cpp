#include "proxy/upstream_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "http/head_limit.hpp"
#include "io/completion.hpp"
#include "io/reactor_readiness.hpp"
#include "io/socket_write.hpp"
#include "io/task.hpp"
#include "platform/extend_for_overwrite.hpp"
#include "platform/pooled_block.hpp"
#include "platform/system_error_text.hpp"
#include "proxy/attempt_rules.hpp"
#include "proxy/connection_pool.hpp"
#include "proxy/response_reader.hpp"
#include "proxy/upstream_connect.hpp"

namespace sigproxy::proxy {

namespace {

using asio::ip::tcp;

constexpr std::size_t kChunkedReadSize = std::size_t{64} << 10;
// Body bytes go straight into the reply. When it runs short of room, its capacity grows by at
// least kMinBodyRoom and at most kMaxBodyGrowth at a time (never past what the answer still owes).
constexpr std::size_t kMinBodyRoom = std::size_t{64} << 10;
constexpr std::size_t kMaxBodyGrowth = std::size_t{16} << 20;

// Every exchange reads its answer's head through a small buffer. A chunked body cannot be read
// straight into the reply (its framing is interleaved with the data), so it is read through a
// larger one, taken only once such a body starts.
using HeadBuffer = platform::PooledBlock<http::kHeadLimit>;
using ChunkedBodyBuffer = platform::PooledBlock<kChunkedReadSize>;

// How many bytes the next direct read into `body` may take, growing its capacity when it has
// little room left: at most `owed`, so nothing beyond the answer is read.
std::size_t makeBodyRoom(std::string& body, std::size_t owed) {
  const std::size_t room = body.capacity() - body.size();
  if (room < std::min(owed, kMinBodyRoom)) {
    const std::size_t growth =
        std::min(std::clamp(body.size(), kMinBodyRoom, kMaxBodyGrowth), owed);
    body.reserve(body.size() + growth);
  }
  return std::min(body.capacity() - body.size(), owed);
}

// A connection counted in the pool and owned by one exchange. Unless it is handed back with
// `returnToPool`, it is closed and uncounted when this goes, whatever ended the exchange
// (a failure, a close the answer asked for, a cancellation).
class PooledConnection {
 public:
  explicit PooledConnection(ConnectionPool& pool) : pool_(&pool) {}
  PooledConnection(PooledConnection&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        connection_(std::move(other.connection_)),
        socket_(std::exchange(other.socket_, nullptr)),
        reused_(other.reused_) {}
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection() {
    if (!pool_) return;
    connection_.reset();  // closed
    pool_->forget();
  }

  // Uses `connection` on the calling loop; false, with the connection closed, if it cannot be
  // registered there. `reused`: an idle connection from the pool, rather than one opened for this
  // exchange.
  bool attach(io::RoamingSocket connection, const asio::any_io_executor& executor,
              bool reused = false) {
    connection_.emplace(std::move(connection));
    asio::error_code error;
    socket_ = connection_->on(executor, error);
    reused_ = reused;
    if (socket_ == nullptr) connection_.reset();
    return socket_ != nullptr;
  }
  tcp::socket& socket() { return *socket_; }
  bool reused() const { return reused_; }

  // The connection stays registered with every event loop it was used on.
  void returnToPool() {
    socket_ = nullptr;
    pool_->release(std::move(*connection_), ConnectionPool::Clock::now());
    connection_.reset();
    pool_ = nullptr;
  }

 private:
  ConnectionPool* pool_;
  std::optional<io::RoamingSocket> connection_;
  tcp::socket* socket_ = nullptr;  // its registration with the loop this exchange runs on
  bool reused_ = false;
};

// An idle connection is fit to carry a request only if the upstream has neither closed it nor
// sent anything on it since it was released: bytes waiting there answer nobody's request. A peek
// would tell. So does the taking loop's readiness set, without a system call, when it holds
// nothing new for the socket since its last receive found it drained: the connection is
// registered there for its life (or was just registered, which makes the set look at the socket),
// so any byte, close or reset that came since is reported at that loop's next look. That answer is
// taken only after the loop has looked at its readiness set once more since the take and handled
// what it found, so it is as fresh as a peek at the take would be. Otherwise (the loop heard of
// the socket since, as it does while another loop uses it: a receive that comes back short may
// also leave a close behind it, which is not reported again) it is peeked.
io::Task<bool> stillQuiet(tcp::socket& socket) {
  if (!io::mayHaveInput(socket)) {
    // Posted work runs after the loop's next look at its readiness set, but before what that
    // look found is handled; work posted from there runs after that.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, io::kAwait);
    co_await asio::post(executor, io::kAwait);
    if (!io::mayHaveInput(socket)) co_return true;
  }
  char byte;
  const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
  // Found empty, with no look at the readiness set since: the answer's first receive then waits
  // for the loop's report instead of trying at once, before the answer can have come.
  io::markDrained(socket);
  co_return true;
}

std::string errorText(const asio::error_code& error) {
  if (error.category() == asio::system_category()) return platform::systemErrorText(error.value());
  return error.message();
}

// Read with `co_await asio::this_coro::cancellation_state`, which never throws; awaiting any
// other awaitable after a cancellation does.
bool isCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

struct FailedAttempt {
  UpstreamFailure failure;
  AttemptFailure kind = AttemptFailure::other;
};

// Takes the first idle connection that is still fit, or opens a new one.
io::Task<std::expected<PooledConnection, UpstreamFailure>> getConnection(
    ConnectionPool& pool, UpstreamRecords& records, std::int64_t port,
    const UpstreamSettings& settings) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    ConnectionPool::Taken taken = pool.take();
    switch (taken.kind) {
      case ConnectionPool::TakeKind::full:
        co_return std::unexpected(upstream_failure::noFreeConnection());
      case ConnectionPool::TakeKind::idle: {
        // Used on this loop from now on: registered here once, on its first visit, and only
        // then does taking it cost a system call. One that cannot be is closed.
        PooledConnection connection(pool);
        if (!connection.attach(std::move(*taken.connection), executor, true)) continue;
        // One that is not fit is closed as `connection` goes: it never carried this request, so
        // this is not an attempt.
        if (!co_await stillQuiet(connection.socket())) continue;
        co_return std::move(connection);
      }
      case ConnectionPool::TakeKind::openNew: {
        PooledConnection connection(pool);
        if (taken.cleanerStarted) records.idleCleanerStarted();
        auto socket = co_await connectToUpstream(port, settings.connectTimeout);
        if (!socket) co_return std::unexpected(std::move(socket.error()));
        // Opened on this loop, so registered here already: attaching cannot fail.
        [[maybe_unused]] const bool attached =
            connection.attach(io::RoamingSocket(std::move(*socket)), executor);
        assert(attached);
        co_return std::move(connection);
      }
    }
  }
}

// Hands a follower the body bytes an answer has appended to the reply since the last call, once
// the body's length is known.
class BodyFollowing {
 public:
  explicit BodyFollowing(http::BodyFollower* follower) : follower_(follower) {}

  void catchUp(const ResponseReader& reader, const std::string& body) {
    if (!follower_) return;
    if (!started_) {
      // An answer read whole at once is hashed whole afterwards, as fresh in the cache as here.
      if (!reader.inLengthBody()) return;
      follower_->begin(body.size() + reader.bodyBytesOwed());
      started_ = true;
    }
    if (body.size() > taken_) {
      follower_->take(std::string_view(body).substr(taken_));
      taken_ = body.size();
    }
  }

 private:
  http::BodyFollower* follower_;
  bool started_ = false;
  std::size_t taken_ = 0;
};

// Sends the request and reads one answer into `reply`. The connection goes back to the pool only
// after a complete answer that leaves it clean and open (see mayPool).
io::Task<std::expected<void, FailedAttempt>> attempt(PooledConnection& connection,
                                                     const OutgoingRequest& request,
                                                     http::Reply& reply,
                                                     http::BodyFollower* follower) {
  tcp::socket& socket = connection.socket();
  const std::array<asio::const_buffer, 2> outgoing{asio::buffer(request.head),
                                                   asio::buffer(request.body())};
  const auto [sendError, sent] = co_await io::writeToSocket(socket, outgoing);
  // A reset while sending may still leave an answer the upstream sent before resetting.
  const bool sendWasReset =
      sendError == asio::error::connection_reset || sendError == asio::error::broken_pipe;
  if (sendError && !sendWasReset) {
    if (isCancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(FailedAttempt{upstream_failure::cancelled()});
    co_return std::unexpected(FailedAttempt{upstream_failure::sendFailed(errorText(sendError))});
  }

  ResponseReader reader(request.isHead());
  BodyFollowing following(follower);
  HeadBuffer headBuffer;
  std::optional<ChunkedBodyBuffer> chunkedBuffer;
  ResponseReader::Status status = ResponseReader::Status::needMore;
  bool connectionEnded = false;
  bool unaskedBytes = false;
  while (status == ResponseReader::Status::needMore) {
    asio::error_code readError;
    if (const std::size_t owed = reader.bodyBytesOwed(); owed > 0) {
      // The body goes from the socket into the reply without passing through the buffer.
      std::string& body = reply.body;
      const std::size_t before = body.size();
      const std::size_t room = makeBodyRoom(body, owed);
      const auto tail = asio::buffer(platform::extendForOverwrite(body, room), room);
      const auto [error, received] = co_await socket.async_read_some(tail, io::kAsTuple);
      body.resize(before + (error ? 0 : received));
      if (!error) {
        status = reader.bodyBytesRead(received);
        following.catchUp(reader, body);
        continue;
      }
      readError = error;
    } else {
      if (reader.inChunkedBody() && !chunkedBuffer) chunkedBuffer.emplace();
      const asio::mutable_buffer target =
          chunkedBuffer ? asio::buffer(chunkedBuffer->data(), chunkedBuffer->size())
                        : asio::buffer(headBuffer.data(), headBuffer.size());
      const auto [error, received] = co_await socket.async_read_some(target, io::kAsTuple);
      if (!error) {
        status = reader.feed({static_cast<const char*>(target.data()), received}, reply);
        following.catchUp(reader, reply.body);
        unaskedBytes = status == ResponseReader::Status::complete && reader.consumed() < received;
        continue;
      }
      readError = error;
    }
    if (isCancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(FailedAttempt{upstream_failure::cancelled()});
    connectionEnded = true;
    if (readError == asio::error::eof) {
      status = reader.endOfInput();
    } else {
      status = reader.readFailed(errorText(readError), readError == asio::error::connection_reset);
    }
  }

  if (status == ResponseReader::Status::failed) {
    co_return std::unexpected(
        FailedAttempt{upstream_failure::answerFailed(reader.failureKind(), reader.errorText()),
                      reader.failureKind() == ResponseReader::FailureKind::closedBeforeFirstByte
                          ? AttemptFailure::closedBeforeAnswering
                          : AttemptFailure::other});
  }
  if (mayPool({.answerAsksClose = reader.closeAfter(),
               .sendWasReset = sendWasReset,
               .bytesBeyondAnswer = unaskedBytes,
               .connectionEnded = connectionEnded}))
    connection.returnToPool();
  co_return std::expected<void, FailedAttempt>{};
}

}  // namespace

UpstreamClient::UpstreamClient(std::int64_t upstreamPort, const UpstreamSettings& settings)
    : upstreamPort_(upstreamPort), settings_(settings), records_(settings_) {}

UpstreamClient::~UpstreamClient() = default;

io::Task<std::expected<void, UpstreamFailure>> UpstreamClient::exchange(
    const OutgoingRequest& request, http::Reply& reply, http::BodyFollower* follower) {
  const UpstreamRecords::InFlight inFlight = records_.enter();
  for (int attemptNumber = 1;; ++attemptNumber) {
    reply.clear();
    if (follower) follower->forget();
    auto connection = co_await getConnection(inFlight.pool(), records_, upstreamPort_, settings_);
    if (!connection) co_return std::unexpected(std::move(connection.error()));

    auto outcome = co_await attempt(*connection, request, reply, follower);
    if (outcome) co_return std::expected<void, UpstreamFailure>{};

    const bool repeat =
        mayRepeat(request.method, outcome.error().kind,
                  {.made = attemptNumber, .allowed = settings_.maxAttempts}, connection->reused());
    if (!repeat || isCancelled(co_await asio::this_coro::cancellation_state))
      co_return std::unexpected(std::move(outcome.error().failure));
    // The failed attempt's connection is closed as `connection` goes out of scope.
  }
}

}  // namespace sigproxy::proxy
