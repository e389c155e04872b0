#include "broker/outbox.h"

#include <algorithm>

namespace broker {

std::size_t Outbox::sizeOf(const mqtt::PublishPacket& p) {
  return p.Body ? p.Body->TopicName.size() + p.Body->Payload.size() : 0;
}

inflightElem* Outbox::enter(mqtt::PublishPacket p, std::int64_t now) {
  // The window has room, so fewer than 65,535 identifiers are taken and the loop ends.
  std::uint16_t id = lastID_;
  do {
    id = static_cast<std::uint16_t>(id == 65535 ? 1 : id + 1);
  } while (window_.find(id) != window_.end());
  lastID_ = id;
  p.MessageID = id;
  p.FixedHeader.Dup = false;
  inflightElem& e = window_.emplace(id, inflightElem{}).first->second;
  e.status = InflightPublish;
  e.packet = std::move(p);
  e.timestamp = now;
  e.frequency = 0;
  e.order = ++entered_;
  e.mark = 0;
  return &e;
}

Outbox::Offer Outbox::offer(mqtt::PublishPacket packet, std::int64_t now, const OutboxLimits& limits,
                            inflightElem** sent) {
  *sent = nullptr;
  const std::size_t size = sizeOf(packet);
  if (bytes_ + size > limits.maxBytes && !empty()) return Offer::Dropped;
  if (!queue_ && window_.size() < limits.maxInflight) {
    bytes_ += size;
    *sent = enter(std::move(packet), now);
    return Offer::Send;
  }
  if (queued() >= limits.maxQueued) return Offer::Dropped;
  if (!queue_) queue_ = std::make_unique<std::deque<mqtt::PublishPacket>>();
  bytes_ += size;
  queue_->push_back(std::move(packet));
  return Offer::Queued;
}

void Outbox::erase(std::unordered_map<std::uint16_t, inflightElem>::iterator it) {
  bytes_ -= std::min(bytes_, sizeOf(it->second.packet));
  window_.erase(it);
}

bool Outbox::complete(std::uint16_t id) {
  auto it = window_.find(id);
  if (it == window_.end()) return false;
  erase(it);
  return true;
}

Outbox::Pubrec Outbox::pubrec(std::uint16_t id, std::int64_t now, inflightElem** elem) {
  *elem = nullptr;
  auto it = window_.find(id);
  if (it == window_.end()) return Pubrec::Missing;
  *elem = &it->second;
  if (it->second.status != InflightPublish) return Pubrec::Repeated;
  it->second.status = InflightPubrel;
  it->second.timestamp = now;
  return Pubrec::Advanced;
}

void Outbox::promote(std::int64_t now, const OutboxLimits& limits, std::vector<inflightElem*>& out) {
  while (queue_ && window_.size() < limits.maxInflight && queue_->front().FixedHeader.Qos != 0) {
    mqtt::PublishPacket p = std::move(queue_->front());
    queue_->pop_front();
    if (queue_->empty()) queue_.reset();
    out.push_back(enter(std::move(p), now));
  }
  if (givenUp_ && drained(limits)) givenUp_ = false;
}

bool Outbox::congested(const OutboxLimits& limits) const {
  if (!queue_ || givenUp_) return false;
  return queue_->size() >= std::max<std::size_t>(1, limits.maxQueued / 2) || bytes_ >= limits.maxBytes / 2;
}

bool Outbox::drained(const OutboxLimits& limits) const {
  return !queue_ || (queue_->size() <= limits.maxQueued / 4 && bytes_ <= limits.maxBytes / 4);
}

bool Outbox::hold(mqtt::PublishPacket packet, const OutboxLimits& limits) {
  const std::size_t size = sizeOf(packet);
  if (bytes_ + size > limits.maxBytes && !empty()) return false;
  if (queued() >= limits.maxQueued) return false;
  if (!queue_) queue_ = std::make_unique<std::deque<mqtt::PublishPacket>>();
  bytes_ += size;
  packet.MessageID = 0;
  packet.FixedHeader.Dup = false;
  queue_->push_back(std::move(packet));
  return true;
}

bool Outbox::popQos0(mqtt::PublishPacket& out) {
  if (!queue_ || queue_->front().FixedHeader.Qos != 0) return false;
  out = std::move(queue_->front());
  queue_->pop_front();
  if (queue_->empty()) queue_.reset();
  bytes_ -= std::min(bytes_, sizeOf(out));
  return true;
}

void Outbox::visit(const std::function<void(const inflightElem&)>& inWindow,
                   const std::function<void(const mqtt::PublishPacket&)>& inQueue) const {
  std::vector<const inflightElem*> elems;
  for (const auto& [id, e] : window_) elems.push_back(&e);
  std::sort(elems.begin(), elems.end(),
            [](const inflightElem* a, const inflightElem* b) { return a->order < b->order; });
  for (const inflightElem* e : elems) inWindow(*e);
  if (queue_) {
    for (const auto& p : *queue_) inQueue(p);
  }
}

std::int64_t Outbox::due(std::int64_t now, std::int64_t interval, std::uint8_t maxResends,
                         const std::function<bool(std::uint64_t)>& written, std::vector<inflightElem*>& resend,
                         std::size_t& expired) {
  std::int64_t wait = 0;
  for (auto it = window_.begin(); it != window_.end();) {
    inflightElem& e = it->second;
    const std::int64_t age = std::max<std::int64_t>(0, now - e.timestamp);
    if (age < interval) {
      wait = wait == 0 ? interval - age : std::min(wait, interval - age);
      ++it;
      continue;
    }
    // Its last copy still waits to be written: sending it again would only queue a duplicate.
    if (e.mark != 0 && !written(e.mark)) {
      ++it;
      continue;
    }
    if (e.frequency >= maxResends) {
      ++expired;
      auto next = std::next(it);
      erase(it);
      it = next;
      continue;
    }
    resend.push_back(&e);
    ++it;
  }
  std::sort(resend.begin(), resend.end(),
            [](const inflightElem* a, const inflightElem* b) { return a->order < b->order; });
  return wait;
}

void Outbox::resent(inflightElem& e, std::int64_t now, std::uint64_t mark) {
  if (e.status == InflightPublish) e.packet.FixedHeader.Dup = true;  // [MQTT-3.3.1-1]
  e.timestamp = now;
  e.mark = mark;
  ++e.frequency;
}

void Outbox::resume(std::vector<inflightElem*>& out) {
  const std::size_t first = out.size();
  for (auto& [id, e] : window_) {
    e.mark = 0;
    out.push_back(&e);
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const inflightElem* a, const inflightElem* b) { return a->order < b->order; });
}

inflightElem* Outbox::restore(inflightElem e) {
  const std::uint16_t id = e.packet.MessageID;
  if (id == 0 || window_.find(id) != window_.end()) return nullptr;
  bytes_ += sizeOf(e.packet);
  e.order = ++entered_;
  return &window_.emplace(id, std::move(e)).first->second;
}

inflightElem* Outbox::find(std::uint16_t id) {
  auto it = window_.find(id);
  return it == window_.end() ? nullptr : &it->second;
}

}  // namespace broker
