/*
 * Splits the bytes of one socket into lines and writes lines back out. The reader coroutine
 * gathers bytes in buffer_, cuts one line at a time into ready_ and notifies wake_; take empties
 * ready_ and notifies room_, which lets the reader go on. An end or a failure is the reader's last
 * event, and its coroutine then returns.
 */
#include "line_link.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "text.hpp"

namespace local_session {

namespace asio = boost::asio;

LineLink::LineLink(tcp::socket socket, std::shared_ptr<async::Notifier> wake, std::size_t max_line)
    : socket_(std::move(socket)),
      wake_(std::move(wake)),
      room_(async::Notifier::make(wake_->executor())),
      max_line_(max_line) {
  // Lines are small and often answer one another (pings, clock samples):
  // waiting to coalesce them would put tens of milliseconds into every
  // round trip the clock estimate is made from.
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

LineLink::~LineLink() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

namespace {
// The link stays alive while its reader runs: a coroutine's parameters live
// in its frame (a lambda's captures would not).
async::awaitable<void> keep_reading(std::shared_ptr<LineLink> link) { co_await link->read_loop(); }
}  // namespace

// The link must already be owned by a shared_ptr, or shared_from_this throws. reading_ is never
// set back, so a second call cannot put two readers on one buffer.
void LineLink::start_reading() {
  if (reading_) return;
  reading_ = true;
  async::spawn(wake_->executor(), keep_reading(shared_from_this()));
}

// Searches from scanned_, so a long line that arrives in chunks is not searched again from its
// start. With ab, CR, LF, cd in the buffer, newline is 3, end drops to 2, the event carries ab,
// and erasing 4 bytes leaves cd.
std::optional<LineEvent> LineLink::extract_line() {
  const auto newline = buffer_.find('\n', scanned_);
  if (newline == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::size_t end = newline;
  if (end > 0 && buffer_[end - 1] == '\r') --end;
  LineEvent event{LineEvent::Kind::line, buffer_.substr(0, end)};
  buffer_.erase(0, newline + 1);
  scanned_ = 0;
  if (!text::valid_utf8(event.text)) return LineEvent{LineEvent::Kind::failure, "line is not valid UTF-8"};
  return event;
}

async::awaitable<void> LineLink::read_loop() {
  for (;;) {
    while (ready_ && !closed_) co_await room_->wait_until(async::kNever);
    if (closed_) co_return;
    if (auto line = extract_line()) {
      const bool last = line->kind != LineEvent::Kind::line;
      ready_ = std::move(line);
      wake_->notify();
      if (last) co_return;
      continue;
    }
    // Reached only when no newline was found, so buffer_ is one unfinished line here; many short
    // lines that together exceed the limit do not trip it.
    if (buffer_.size() > max_line_) {
      ready_ = LineEvent{LineEvent::Kind::failure, "line too long"};
      wake_->notify();
      co_return;
    }
    std::string chunk(kReadChunkBytes, '\0');
    boost::system::error_code error;
    const std::size_t got =
        co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    // close may have run during the read. Looking at closed_ before the error keeps the aborted
    // read from being reported as a failure.
    if (closed_) co_return;
    if (error == asio::error::eof || (!error && got == 0)) {
      // A last line ended by the end of the stream still counts.
      if (!buffer_.empty()) {
        LineEvent last{LineEvent::Kind::line, std::move(buffer_)};
        buffer_.clear();
        if (!last.text.empty() && last.text.back() == '\r') last.text.pop_back();
        if (!text::valid_utf8(last.text)) last = LineEvent{LineEvent::Kind::failure, "line is not valid UTF-8"};
        const bool failed = last.kind == LineEvent::Kind::failure;
        ready_ = std::move(last);
        wake_->notify();
        // The line has to be taken before the end is stored: both go through ready_, and the end
        // would overwrite it.
        if (failed) co_return;
        while (ready_ && !closed_) co_await room_->wait_until(async::kNever);
        if (closed_) co_return;
      }
      ready_ = LineEvent{LineEvent::Kind::end, {}};
      wake_->notify();
      co_return;
    }
    if (error) {
      ready_ = LineEvent{LineEvent::Kind::failure, error.message()};
      wake_->notify();
      co_return;
    }
    buffer_.append(chunk.data(), got);
  }
}

std::optional<LineEvent> LineLink::take() {
  if (!ready_) return std::nullopt;
  std::optional<LineEvent> out = std::move(ready_);
  // A moved-from optional still has a value, so without the reset the reader would keep waiting
  // for room.
  ready_.reset();
  room_->notify();
  return out;
}

async::awaitable<LineLink::Written> LineLink::send_line(std::string line, const async::CancelToken* token,
                                                        double deadline_ms) {
  if (token != nullptr && token->cancelled()) co_return Written::cancelled;
  if (closed_) co_return Written::failed;
  struct Progress {
    std::string bytes;
    bool done = false;
    bool ok = false;
  };
  auto progress = std::make_shared<Progress>();
  progress->bytes = std::move(line);
  progress->bytes.push_back('\n');
  // The handler shares ownership of the bytes because a cancelled or timed-out send returns while
  // the write is still pending, and asio needs the buffer until the handler runs. Sends must not
  // overlap on one link, or their bytes could mix.
  asio::async_write(socket_, asio::buffer(progress->bytes),
                    [progress, wake = wake_](const boost::system::error_code& error, std::size_t written) {
                      progress->done = true;
                      progress->ok = !error && written == progress->bytes.size();
                      wake->notify();
                    });
  for (;;) {
    // The session's cancellation is looked at first, every time.
    if (token != nullptr && token->cancelled()) co_return Written::cancelled;
    if (progress->done) co_return progress->ok ? Written::ok : Written::failed;
    if (wake_->now() >= deadline_ms) co_return Written::timed_out;
    co_await wake_->wait_until(deadline_ms);
  }
}

async::awaitable<bool> LineLink::write_line(std::string line, const async::CancelToken& token) {
  co_return co_await send_line(std::move(line), &token, wake_->now() + kWriteDeadlineMs) == Written::ok;
}

void LineLink::close() {
  if (closed_) return;
  // Set before the notify, so a reader parked on room_ wakes, sees it and returns; one parked in a
  // read is released by closing the socket.
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  room_->notify();
}

}  // namespace local_session
