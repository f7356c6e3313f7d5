/*
 * Follows a database location as an event stream, using one HTTP request per opening, and
 * serialises and reads the signalling messages. Open creates a fresh TOpening and a parser that
 * feeds DoOnListenEvent, then starts the request. DoOnStreamEnded reports the end unless the
 * opening was abandoned. Reopen and the destructor both go through Abandon, which marks the
 * opening, cancels the request and waits for it.
 */
#include "libFirebase.h"

#include <atomic>
#include <limits>
#include <optional>
#include <mutex>

#include "Shared/EventStreamParser.h"
#include "infra/LoggingThread.h"
#include "platform/Assert.h"

namespace kva {

// Each byte outside the unreserved set becomes "%" and two uppercase hex digits, so a space gives
// "%20".
std::string UrlEncode(const std::string& AText) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Encoded;
  for (const unsigned char C : AText) {
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
        C == '_' || C == '~') {
      Encoded += static_cast<char>(C);
    } else {
      Encoded += '%';
      Encoded += Hex[C >> 4];
      Encoded += Hex[C & 15];
    }
  }
  return Encoded;
}

std::string EncodeQueryParams(const std::map<std::string, std::string>* AParams) {
  std::string Query;
  if (!AParams) return Query;
  // Keys come out in map order, so {"b":"1","a":"x y"} gives "a=x%20y&b=1".
  for (const auto& [Key, Value] : *AParams) {
    if (!Query.empty()) Query += '&';
    Query += UrlEncode(Key) + "=" + UrlEncode(Value);
  }
  return Query;
}

std::string EncodeResourceParams(const std::vector<std::string>& AParams) {
  std::string Path;
  for (const std::string& Param : AParams) Path += "/" + UrlEncode(Param);
  return Path;
}

TFirebaseListener::TFirebaseListener(std::string AFireBaseToken, std::chrono::milliseconds AIdleTimeout)
    : FFirebaseToken(std::move(AFireBaseToken)), FIdleTimeout(AIdleTimeout) {
  FQueryParams["auth"] = FFirebaseToken;
}

// One opening of the stream: how the server ended it, when it said so in an event.
struct TFirebaseListener::TOpening {
  std::optional<TStreamEnd> Announced;  // "auth_revoked" or "cancel" came (HTTP thread)
  std::string Detail;
  std::atomic<bool> Abandoned{false};   // the listener ends it: its end is not raised
};

namespace {

// Thrown by the data handler after an event that ends the stream: the HTTP layer ends the
// transfer at once rather than waiting for the server to close it.
struct TStreamEnding {};

}  // namespace

TFirebaseListener::~TFirebaseListener() { Abandon(); }

void TFirebaseListener::Abandon() {
  if (!FHttpClient) return;
  // The opening is marked before cancelling, so the completion handler the cancel triggers raises
  // no end.
  FOpening->Abandoned = true;
  FHttpClient->Cancel();
  FHttpClient->Wait();
}

void TFirebaseListener::SetFirebaseToken(const std::string& AToken) {
  FFirebaseToken = AToken;
  FQueryParams["auth"] = AToken;
}

std::string TFirebaseListener::ListenUrl(const std::string& APath, const std::string& AKey,
                                         const std::map<std::string, std::string>& AParams) {
  std::string Url = APath;
  // A slash is added only when APath lacks one. For example, "rooms", "r1" and {"auth":"t"} give
  // "rooms/r1.json?auth=t".
  if (!AKey.empty()) Url += (Url.ends_with('/') ? "" : "/") + AKey;
  if (!Url.ends_with(".json")) Url += ".json";
  return Url + "?" + EncodeQueryParams(&AParams);
}

void TFirebaseListener::ListenPath(const std::string& APath, const std::string& AKey) {
  Assert(!FHttpClient, "Shared/libFirebase", 421);
  FListenPath = APath;
  FListenKey = AKey;
  Open();
}

void TFirebaseListener::Reopen() {
  if (!FHttpClient) return;
  // Abandon has waited for the old request's handlers, so none of them runs while Open replaces
  // FOpening and FHttpClient.
  Abandon();  // ended already, or ended now without being reported
  Open();
}

void TFirebaseListener::Open() {
  // The parser lives with the request: the request calls it on the HTTP thread, one piece at a
  // time.
  auto Opening = FOpening = std::make_shared<TOpening>();
  auto Parser = std::make_shared<TEventStreamParser>(
      [this, Opening = Opening.get()](const std::string& AEvent, const std::string& AData) {
        DoOnListenEvent(*Opening, AEvent, AData);
      });
  Parser->SetOnDropped([Url = FListenPath](const std::string& AReason) {
    Log("TFirebaseListener", "Dropped " + AReason + " from " + Url);
  });
  THttpRequest::TOptions Options;
  Options.Url = ListenUrl(FListenPath, FListenKey, FQueryParams);
  Options.Headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  Options.OnData = [Parser, Opening](std::string_view APiece) {
    Parser->Feed(APiece);
    // Throwing ends the transfer at once. Any later events already in this piece are ignored by
    // DoOnListenEvent, because Announced is now set.
    if (Opening->Announced) throw TStreamEnding();
  };
  Options.OnComplete = [this, Opening](const THttpResponse& AResponse) {
    // The destructor waits for this handler: the listener is alive while it runs.
    if (!Opening->Abandoned) DoOnStreamEnded(*Opening, AResponse);
  };
  Options.Timeout = std::chrono::milliseconds(0);  // a stream lasts as long as it is needed
  Options.IdleTimeout = FIdleTimeout;
  Options.MaxRedirects = 3;  // a database may move a stream within its own origin
  FHttpClient = THttpRequest::Start(std::move(Options));
}

void TFirebaseListener::DoOnListenEvent(TOpening& AOpening, const std::string& AEvent, const std::string& AData) {
  // Unnamed events and keep-alives are not passed on, nor is anything after an ending event. Every
  // other event reaches the owner, and "auth_revoked" and "cancel" do so after being recorded.
  if (AEvent.empty() || AEvent == "keep-alive" || AOpening.Announced) return;
  if (AEvent == "auth_revoked") {
    AOpening.Announced = TStreamEnd::TokenRefused;
    AOpening.Detail = "the database revoked the identity token";
  } else if (AEvent == "cancel") {
    AOpening.Announced = TStreamEnd::AccessDenied;
    AOpening.Detail = "the database denied access";
  }
  FOnListenEvent(this, AEvent, AData);
}

void TFirebaseListener::DoOnStreamEnded(const TOpening& AOpening, const THttpResponse& AResponse) {
  // The checks run in order of precedence: an announced end, then 401/403, then any status of 300
  // or more, then error text, then a plain close. Only the first two can differ from Lost; for
  // example, a 404 gives Lost with "the database answered 404".
  TStreamEnd End = TStreamEnd::Lost;
  std::string Detail;
  if (AOpening.Announced) {
    End = *AOpening.Announced;
    Detail = AOpening.Detail;
  } else if (AResponse.StatusCode == 401 || AResponse.StatusCode == 403) {
    End = TStreamEnd::TokenRefused;
    Detail = "the database refused the identity token (" + std::to_string(AResponse.StatusCode) + ")";
  } else if (AResponse.HasResponse() && AResponse.StatusCode >= 300) {
    Detail = "the database answered " + std::to_string(AResponse.StatusCode);
  } else if (!AResponse.ErrorText.empty()) {
    Detail = AResponse.ErrorText;
  } else {
    Detail = "the database closed the stream";
  }
  Log("TFirebaseListener", "Stream of " + FListenPath + " ended: " + Detail);
  FOnEnded(this, End, Detail);
}

std::string TFbBaseObject::GetString(int AIndex) const {
  const auto It = FStrings.find(AIndex);
  // A missing index reads as "" here and as 0 in GetInteger, so a message without index 0 has an
  // empty _id.
  return It == FStrings.end() ? std::string() : It->second;
}

void TFbBaseObject::SetString(int AIndex, std::string AValue) { FStrings[AIndex] = std::move(AValue); }

int64_t TFbBaseObject::GetInteger(int AIndex) const {
  const auto It = FIntegers.find(AIndex);
  return It == FIntegers.end() ? 0 : It->second;
}

void TFbBaseObject::SetInteger(int AIndex, int64_t AValue) { FIntegers[AIndex] = AValue; }

nlohmann::json TKvaRtcMessageBase::ToJson() const {
  nlohmann::json Json = {{"_id", _id()}, {"type", FType}, {"timestamp", FTimestamp}};
  AddProperties(Json);
  // Empty strings are removed after the subclass has added its properties, so an empty "_id" or
  // "sdpMid" is dropped too. Numbers stay, including a zero timestamp.
  for (auto It = Json.begin(); It != Json.end();) {
    if (It->is_string() && It->get_ref<const std::string&>().empty()) {
      It = Json.erase(It);
    } else {
      ++It;
    }
  }
  return Json;
}

void TSdp::AddProperties(nlohmann::json& AJson) const { AJson["sdp"] = FSdp; }

void TCandidate::AddProperties(nlohmann::json& AJson) const {
  AJson["candidate"] = FCandidate;
  AJson["sdpMLineIndex"] = FSdpMLineIndex;
  AJson["sdpMid"] = FSdpMid;
}

std::unique_ptr<TCandidate> TCandidate::FromJson(const nlohmann::ordered_json& AMessage) {
  std::string Candidate, SdpMid;
  int32_t SdpMLineIndex = 0;
  // Absent and null members alike keep their defaults. A member that is present with the wrong
  // type rejects the whole message.
  if (const auto It = AMessage.find("candidate"); It != AMessage.end() && !It->is_null()) {
    if (!It->is_string()) return nullptr;
    Candidate = It->get<std::string>();
  }
  if (const auto It = AMessage.find("sdpMid"); It != AMessage.end() && !It->is_null()) {
    if (!It->is_string()) return nullptr;
    SdpMid = It->get<std::string>();
  }
  if (const auto It = AMessage.find("sdpMLineIndex"); It != AMessage.end() && !It->is_null()) {
    if (!It->is_number_integer()) return nullptr;
    // An unsigned value above INT64_MAX is capped first, so the range check below rejects it
    // instead of wrapping it negative. For example, 3000000000 gives none.
    const int64_t Index = It->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(It->get<uint64_t>(), INT64_MAX))
                                                   : It->get<int64_t>();
    if (Index < std::numeric_limits<int32_t>::min() || Index > std::numeric_limits<int32_t>::max()) return nullptr;
    SdpMLineIndex = static_cast<int32_t>(Index);
  }
  return std::make_unique<TCandidate>(std::move(Candidate), SdpMLineIndex, std::move(SdpMid));
}

}  // namespace kva
