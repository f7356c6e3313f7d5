/*
 * Keeps accounts, refresh tokens and identity tokens in maps under one mutex, and turns JSON
 * request bodies into answers with a status and a JSON body. Password sign-in, custom-token
 * sign-in and refresh each issue a new identity token through NewIdToken. NewIdToken records the
 * token's expiry so that CheckIdToken can later say Valid, Expired or Invalid. Refresh tokens map
 * to the account's local id and may be rotated on use. The private issuers expect their caller to
 * hold the lock.
 */
#include "IdentityService.h"

#include "sim/SimJson.h"

#include <nlohmann/json.hpp>

#include <random>

namespace kva::sim {

namespace {

// Each thread seeds its own engine once, so concurrent callers share no generator state; the
// alphabet's 64 symbols make each character take six bits of a draw.
std::string RandomText(size_t ALength) {
  static thread_local std::mt19937_64 Random{std::random_device{}()};
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string Text(ALength, ' ');
  for (char& C : Text) C = Alphabet[Random() % (sizeof Alphabet - 1)];
  return Text;
}

// Packs bytes into a bit buffer and emits six bits at a time, padding the last group with zeros
// and adding no '=' padding. One byte 0x41 gives 0x41>>2 = 16, then (0x41<<4)&63 = 16, so QQ. Bits
// pushed out of the top are never read, since only the low Count bits are pending.
std::string Base64Url(const std::string& AText) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string Result;
  uint32_t Bits = 0;
  int Count = 0;
  for (unsigned char C : AText) {
    Bits = (Bits << 8) | C;
    Count += 8;
    while (Count >= 6) {
      Count -= 6;
      Result += Alphabet[(Bits >> Count) & 63];
    }
  }
  if (Count > 0) Result += Alphabet[(Bits << (6 - Count)) & 63];
  return Result;
}

}  // namespace

TIdentityService::TIdentityService(int ATokenLifetimeSeconds, bool ARotateRefreshTokens)
    : FTokenLifetime(ATokenLifetimeSeconds), FRotateRefreshTokens(ARotateRefreshTokens) {
  // The demo account exists from construction on.
  AddAccount(DemoEmail, DemoPassword);
}

void TIdentityService::AddAccount(const std::string& AEmail, const std::string& APassword) {
  std::lock_guard Lock(FLock);
  // The right side is evaluated before the map entry is made, so the first account gets uid1 plus
  // eight random characters. Adding an e-mail again replaces its password and gives it a new id.
  FAccounts[AEmail] = TAccount{APassword, "uid" + std::to_string(FAccounts.size() + 1) + RandomText(8)};
}

void TIdentityService::SetTokenLifetime(int ASeconds) {
  std::lock_guard Lock(FLock);
  FTokenLifetime = ASeconds;
}

void TIdentityService::SetEarlyExpiry(int ASeconds) {
  std::lock_guard Lock(FLock);
  FEarlyExpiry = ASeconds;
  // Zero or less affects only tokens issued later; tokens already shortened are never lengthened
  // back.
  if (ASeconds <= 0) return;
  const auto Early = TClock::now() + std::chrono::seconds(ASeconds);
  // With 5 seconds, a token due in an hour now expires 5 seconds from now, while one due in 2
  // seconds keeps its time.
  for (auto& [Token, IdToken] : FIdTokens) IdToken.Expires = std::min(IdToken.Expires, Early);
}

void TIdentityService::SetRotateRefreshTokens(bool ARotate) {
  std::lock_guard Lock(FLock);
  FRotateRefreshTokens = ARotate;
}

void TIdentityService::RevokeRefreshTokens() {
  std::lock_guard Lock(FLock);
  FRefreshTokens.clear();
}

std::string TIdentityService::IssueRefreshToken(const std::string& AEmail) {
  std::lock_guard Lock(FLock);
  return NewRefreshToken(FAccounts.at(AEmail).LocalId);
}

TSimAnswer TIdentityService::Error(int AStatus, const std::string& AMessage, const char* AStatusText) {
  nlohmann::json Error = {{"code", AStatus},
                          {"message", AMessage},
                          {"errors", nlohmann::json::array({{{"message", AMessage}, {"domain", "global"}, {"reason", "invalid"}}})}};
  if (AStatusText) Error["status"] = AStatusText;
  return {AStatus, nlohmann::json{{"error", Error}}.dump()};
}

std::string TIdentityService::NewIdToken(const std::string& ALocalId) {
  // Lifetime 3600 with early expiry 5 gives a 5-second token, while the answers still announce
  // 3600.
  const auto Expires = TClock::now() + std::chrono::seconds(FEarlyExpiry > 0 ? std::min(FEarlyExpiry, FTokenLifetime)
                                                                              : FTokenLifetime);
  const nlohmann::json Header = {{"alg", "RS256"}, {"kid", "kva-sim"}, {"typ", "JWT"}};
  // The serial makes each payload, and so each token, differ even for the same user within one
  // second.
  const nlohmann::json Payload = {
      {"user_id", ALocalId},
      {"exp", std::chrono::duration_cast<std::chrono::seconds>(Expires.time_since_epoch()).count()},
      {"n", ++FSerial}};
  // The third part is random text, not a signature: a token is known only by its entry in
  // FIdTokens, which keeps every issued token, expired ones included.
  std::string Token = Base64Url(Header.dump()) + "." + Base64Url(Payload.dump()) + "." + RandomText(43);
  FIdTokens[Token] = TIdToken{ALocalId, Expires};
  return Token;
}

std::string TIdentityService::NewRefreshToken(const std::string& ALocalId) {
  std::string Token = "AMf-" + RandomText(60);
  FRefreshTokens[Token] = ALocalId;
  return Token;
}

TSimAnswer TIdentityService::VerifyPassword(const std::string& ABody) {
  const auto Body = ParseObject(ABody);
  // Checks run in a fixed order, so a body with several faults gets the first: JSON, flag type,
  // e-mail, password, account, password match. A missing returnSecureToken passes.
  if (!Body) return Error(400, "INVALID_JSON_PAYLOAD", "INVALID_ARGUMENT");
  // Strict as the service's own emulator: the flag is a boolean, not a text.
  if (const auto Flag = Body->find("returnSecureToken"); Flag != Body->end() && !Flag->is_boolean()) {
    return Error(400, "/returnSecureToken must be boolean", "INVALID_ARGUMENT");
  }
  const std::string Email = StringMember(*Body, "email"), Password = StringMember(*Body, "password");
  if (Email.empty()) return Error(400, "INVALID_EMAIL");
  if (Password.empty()) return Error(400, "MISSING_PASSWORD");
  std::lock_guard Lock(FLock);
  const auto Account = FAccounts.find(Email);
  if (Account == FAccounts.end()) return Error(400, "EMAIL_NOT_FOUND");
  if (Account->second.Password != Password) return Error(400, "INVALID_PASSWORD");
  // Both tokens are issued while the lock is still held, as the issuers require.
  const std::string& LocalId = Account->second.LocalId;
  return {200, nlohmann::json{{"kind", "identitytoolkit#VerifyPasswordResponse"},
                              {"localId", LocalId},
                              {"email", Email},
                              {"displayName", ""},
                              {"idToken", NewIdToken(LocalId)},
                              {"registered", true},
                              {"refreshToken", NewRefreshToken(LocalId)},
                              {"expiresIn", std::to_string(FTokenLifetime)}}
                   .dump()};
}

TSimAnswer TIdentityService::SignInWithCustomToken(const std::string& ABody) {
  const auto Body = ParseObject(ABody);
  if (!Body) return Error(400, "INVALID_JSON_PAYLOAD", "INVALID_ARGUMENT");
  // A custom token of this simulator is "custom:" followed by an account's e-mail.
  const std::string Token = StringMember(*Body, "token");
  std::lock_guard Lock(FLock);
  // An empty or missing token fails the prefix test and ends as INVALID_CUSTOM_TOKEN; substr(7)
  // skips the seven characters of the prefix.
  const auto Account = Token.starts_with("custom:") ? FAccounts.find(Token.substr(7)) : FAccounts.end();
  if (Account == FAccounts.end()) return Error(400, "INVALID_CUSTOM_TOKEN");
  const std::string& LocalId = Account->second.LocalId;
  return {200, nlohmann::json{{"kind", "identitytoolkit#VerifyCustomTokenResponse"},
                              {"idToken", NewIdToken(LocalId)},
                              {"refreshToken", NewRefreshToken(LocalId)},
                              {"expiresIn", std::to_string(FTokenLifetime)},
                              {"isNewUser", false}}
                   .dump()};
}

TSimAnswer TIdentityService::RefreshToken(const std::string& ABody) {
  const auto Body = ParseObject(ABody);
  if (!Body) return Error(400, "INVALID_JSON_PAYLOAD", "INVALID_ARGUMENT");
  if (StringMember(*Body, "grant_type") != "refresh_token") return Error(400, "INVALID_GRANT_TYPE", "INVALID_ARGUMENT");
  const std::string Token = StringMember(*Body, "refresh_token");
  if (Token.empty()) return Error(400, "MISSING_REFRESH_TOKEN", "INVALID_ARGUMENT");
  std::lock_guard Lock(FLock);
  const auto Known = FRefreshTokens.find(Token);
  if (Known == FRefreshTokens.end()) return Error(400, "INVALID_REFRESH_TOKEN", "INVALID_ARGUMENT");
  // Copied, not referenced, because erasing Known on rotation would leave a reference into freed
  // memory.
  const std::string LocalId = Known->second;
  std::string RefreshToken = Token;
  // Without rotation the same refresh token comes back and stays valid; with it, the used one
  // stops working at once.
  if (FRotateRefreshTokens) {
    FRefreshTokens.erase(Known);
    RefreshToken = NewRefreshToken(LocalId);
  }
  const std::string IdToken = NewIdToken(LocalId);
  // The one identity token goes out as both access_token and id_token.
  return {200, nlohmann::json{{"access_token", IdToken},
                              {"expires_in", std::to_string(FTokenLifetime)},
                              {"token_type", "Bearer"},
                              {"refresh_token", RefreshToken},
                              {"id_token", IdToken},
                              {"user_id", LocalId},
                              {"project_id", "kva-track-simulator"}}
                   .dump()};
}

TIdentityService::TTokenStatus TIdentityService::CheckIdToken(const std::string& AIdToken, std::string* ALocalId) const {
  std::lock_guard Lock(FLock);
  const auto Token = FIdTokens.find(AIdToken);
  if (Token == FIdTokens.end()) return TTokenStatus::Invalid;
  // A token whose expiry equals now already counts as expired.
  if (Token->second.Expires <= TClock::now()) return TTokenStatus::Expired;
  // ALocalId may be null and is written only for a valid token.
  if (ALocalId) *ALocalId = Token->second.LocalId;
  return TTokenStatus::Valid;
}

}  // namespace kva::sim
