// Account passwords are kept in a slow, salted form that carries its parameters; the old fast
// form of older sites is still accepted, and told apart as one to write again.
#include <gtest/gtest.h>

#include <argon2.h>

#include <string>

#include "utils/password.h"
#include "utils/utils.h"

namespace dravo::utils {
namespace {

const std::string kSent = Md5s("correct horse");

// Argon2id of `sent` with the given memory (KiB) and passes, one lane, made by the library itself.
std::string Argon2id(const std::string& sent, uint32_t memory, uint32_t passes) {
  const std::string salt = "saltsaltsaltsalt";
  std::string out(argon2_encodedlen(passes, memory, 1, salt.size(), 32, Argon2_id), '\0');
  EXPECT_EQ(argon2id_hash_encoded(passes, memory, 1, sent.data(), sent.size(), salt.data(), salt.size(), 32, out.data(),
                                  out.size()),
            ARGON2_OK);
  out.resize(out.find('\0'));
  return out;
}

// The slow form: Argon2id with OWASP's parameters in the PHC string, a fresh salt each time, so
// two accounts with one password do not share a stored form.
TEST(PasswordTest, SlowFormIsSaltedAndCarriesItsParameters) {
  const std::string a = HashPassword(kSent), b = HashPassword(kSent);
  EXPECT_EQ(a.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << a;
  EXPECT_NE(a, b);
  EXPECT_LE(a.size(), 255u);
  EXPECT_EQ(CheckPassword(kSent, a, "key"), PasswordMatch::kRight);
  EXPECT_EQ(CheckPassword(kSent, b, "another key"), PasswordMatch::kRight);  // the site's key plays no part
  EXPECT_EQ(CheckPassword(Md5s("wrong"), a, "key"), PasswordMatch::kWrong);
}

// Which stored forms match what, and which are to be written again.
TEST(PasswordTest, StoredForms) {
  const std::string old = Sha1s(kSent + "k3y");
  struct Case {
    const char* what;
    std::string sent, stored, key;
    PasswordMatch want;
  } cases[] = {
      {"old form, right password and key", kSent, old, "k3y", PasswordMatch::kRightRehash},
      {"old form, upper-case digest", kSent, [&] {
         std::string u = old;
         for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       }(), "k3y", PasswordMatch::kWrong},
      {"old form, wrong password", Md5s("nope"), old, "k3y", PasswordMatch::kWrong},
      {"old form, another site's key", kSent, old, "other", PasswordMatch::kWrong},
      {"empty stored form", kSent, "", "k3y", PasswordMatch::kWrong},
      {"empty password", "", old, "k3y", PasswordMatch::kWrong},
      {"old form of the empty text", "", Sha1s("k3y"), "k3y", PasswordMatch::kWrong},
      {"not a hash at all", kSent, "$argon2id$garbage", "k3y", PasswordMatch::kWrong},
      {"another algorithm", kSent, "$argon2i$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA", "k3y",
       PasswordMatch::kWrong},
      // A stored form asking for 4 GiB of memory is refused before it is run.
      {"parameters beyond the bounds", kSent, "$argon2id$v=19$m=4194304,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA", "k3y",
       PasswordMatch::kWrong},
      {"the current form, made elsewhere", kSent, Argon2id(kSent, 19456, 2), "k3y", PasswordMatch::kRight},
      {"fewer passes and less memory", kSent, Argon2id(kSent, 4096, 1), "k3y", PasswordMatch::kRightRehash},
      {"fewer passes, wrong password", Md5s("nope"), Argon2id(kSent, 4096, 1), "k3y", PasswordMatch::kWrong},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.sent, c.stored, c.key), c.want) << c.what;
}

}  // namespace
}  // namespace dravo::utils
