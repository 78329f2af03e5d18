#pragma once

#include <cstdint>
#include <string>

#include "database/database.h"

// Redeem codes: each stands for one capacity pack or membership offer and is redeemed once.
namespace dravo::controller::apis::paid {

// The most codes one generation makes.
constexpr int64_t kMaxCodesPerGeneration = 10000;

// Redeems `code` for `uid` in one transaction: claims the code (only while it is unused), writes
// an order already paid with method "cdkey", and grants the code's offer. Answers the success
// message; throws utils::HttpError with the refusal ("兑换码错误" for a code that is unknown,
// used, or claimed by another redemption at the same moment). No captcha: callers check their own.
std::string RedeemCode(database::DB& db, int64_t uid, const std::string& code);

}  // namespace dravo::controller::apis::paid
