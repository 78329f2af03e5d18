#pragma once

#include <functional>
#include <memory>
#include <string>

// The link between the hubs of the servers of one site (cluster mode): each server publishes the
// hub's messages once, and every server of the site hears them in the order each one published.
namespace dravo::hub {

class Bus {
 public:
  virtual ~Bus() = default;
  // Queues `payload` for every server of the site; never waits for the network. Messages of one
  // server go out in the order they were queued.
  virtual void Publish(std::string payload) = 0;
  // Starts hearing: `heard` gets each message of any server (this one's too), in order, on the
  // bus's own thread; `joined` runs on that thread each time the bus is listening again after it
  // began or lost its link (messages in between are lost: the hub then asks for the others' state).
  virtual void Start(std::function<void(const std::string&)> heard, std::function<void()> joined) = 0;
  // Stops both directions and joins the bus's threads; what was queued before goes out first
  // when it can within a moment. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace dravo::hub
