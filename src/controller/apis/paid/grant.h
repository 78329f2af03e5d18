#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/database.h"

// The grant of a bought or redeemed offer: capacity on the user's drive of the offer's storage
// policy and, for a membership, membership of its permission group, until an end time. Each grant
// writes one dravo_expired row, which sign-in takes back after its end (UndoExpired).
namespace dravo::controller::apis::paid {

enum class OfferKind { Pack = 1, Membership = 2 };

// A capacity pack or a membership offer as a grant reads it, with its policy's title and kind.
struct Offer {
  OfferKind kind = OfferKind::Pack;
  int64_t id = 0;
  std::string title;
  int64_t expire = 0;  // seconds
  int64_t size = 0;    // bytes
  double price = 0;
  int64_t ployid = 0;
  int64_t groupid = 0;  // memberships only
  std::string ployname, ploytype;
};

// The offer `id` of `kind`, joined with its storage policy; nullopt when there is no such row
// (only rows on sale when `on_sale`) or its policy row is gone. Throws database::DatabaseError.
std::optional<Offer> ReadOffer(database::Executor& db, OfferKind kind, int64_t id, bool on_sale = true);

// Serialises one user's checkouts and grants: touches the user's row inside `tx`, which holds
// every other transaction that does the same until `tx` ends (on both engines). Throws
// database::DatabaseError.
void LockUser(database::Transaction& tx, int64_t uid);

// The step of a grant that failed.
enum class GrantStep { DriveInsert, DriveId, Addition, ExpiryInsert, MembershipInsert };

// The failure message of a grant step, as notifications and redemptions answer it.
const char* GrantStepMessage(GrantStep step);

struct GrantResult {
  int64_t driveid = 0;
  std::optional<GrantStep> failed;
  std::string error;  // the database's text of the failed step
  bool ok() const { return !failed; }
};

// Grants `offer` to `uid` inside the caller's transaction, after the caller's sale record: locks
// the user (LockUser), raises the user's drive on the offer's policy (the default drive, else the
// lowest id) or makes one, writes the dravo_expired row (end = now + whole hours of `expire`) and,
// for a membership, the membership row when the user has none for the group. Neither commits nor
// rolls back: on a failed step the caller rolls back and answers its own message for the step.
GrantResult Grant(database::Transaction& tx, int64_t uid, const Offer& offer);

}  // namespace dravo::controller::apis::paid
