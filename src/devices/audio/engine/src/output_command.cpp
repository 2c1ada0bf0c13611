/*
 * A mutex-guarded command queue whose two ends notice when the other is gone. Live sending handles
 * are counted, so a receiver first drains what is queued and then learns that nobody can send
 * more. Closing the receiving end drops the backlog and makes later sends return false.
 */
#include "audio/output_command.hpp"

namespace audio {

OutputChannel::Sender::Sender(std::shared_ptr<OutputChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard<std::mutex> lock(channel_->mutex_);
  ++channel_->senders_;
}

// Delegates so that a copy raises the count its destructor will lower.
OutputChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

OutputChannel::Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->ready_.notify_all();
}

bool OutputChannel::Sender::send(OutputCommand command) const {
  {
    std::lock_guard<std::mutex> lock(channel_->mutex_);
    if (channel_->receiver_gone_) return false;
    channel_->queue_.push_back(std::move(command));
  }
  channel_->ready_.notify_one();
  return true;
}

std::optional<OutputCommand> OutputChannel::receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
  if (queue_.empty()) return std::nullopt;
  OutputCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

std::optional<OutputCommand> OutputChannel::receive_for(std::chrono::microseconds wait, bool& closed) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, wait, [&] { return !queue_.empty() || senders_ == 0; });
  // A plain timeout also returns nullopt, but leaves this false while a sender remains, so the
  // caller can tell waiting from finished.
  closed = queue_.empty() && senders_ == 0;
  if (queue_.empty()) return std::nullopt;
  OutputCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void OutputChannel::close_receiver() {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
}

}  // namespace audio
