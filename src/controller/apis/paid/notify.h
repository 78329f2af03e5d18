#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravo::router {
class Context;
}

// The asynchronous payment notifications of the three gateways. Each gateway's reader verifies
// its notification and answers in that gateway's form; what a confirmed payment completes (an
// order and its grant, a share sale and the seller's credit) is passed in.
namespace dravo::controller::apis::paid {

// A verified notification of a successful payment.
struct PaidNotice {
  std::string sn;       // our order or sale number
  std::string traceno;  // the gateway's own trade number
  std::optional<int64_t> cents;  // the amount paid; nullopt when the text is not an amount
};

// Completes the payment of `n` for a row pending with one of `paytypes`; false when nothing was
// completed (the one standard-output line of the refusal already printed).
using Completion = bool (*)(const PaidNotice& n, const std::vector<std::string>& paytypes);

// The gateways' readers, each given what a payment completes.
void AlipayNotice(router::Context& c, Completion complete);
void WechatNotice(router::Context& c, Completion complete);
void EpayNotice(router::Context& c, Completion complete);

// An order of a capacity pack or a membership: marked paid once and granted in one transaction.
bool CompleteOrder(const PaidNotice& n, const std::vector<std::string>& paytypes);

// A sale of a paid share: marked paid once and the seller credited in one transaction.
bool CompleteSale(const PaidNotice& n, const std::vector<std::string>& paytypes);

// Prints one refusal line to standard output: the message, the number and the cause, unseparated.
void RefusalLine(const std::string& msg, const std::string& sn, const std::string& cause = {});

}  // namespace dravo::controller::apis::paid
