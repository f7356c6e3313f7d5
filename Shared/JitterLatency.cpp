#include "JitterLatency.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kva {

namespace {

double Ms(TJitterLatency::TClock::duration ADuration) {
  return std::chrono::duration<double, std::milli>(ADuration).count();
}

// The APercent-th percentile (nearest rank) of the values.
double Percentile(const std::deque<double>& AValues, double APercent) {
  std::vector<double> Sorted(AValues.begin(), AValues.end());
  std::sort(Sorted.begin(), Sorted.end());
  const auto Rank = static_cast<size_t>(std::ceil(APercent / 100 * static_cast<double>(Sorted.size()))) - 1;
  return Sorted[std::min(Rank, Sorted.size() - 1)];
}

template <typename T>
void KeepNewest(std::deque<T>& AValues, T AValue, size_t AKept) {
  AValues.push_back(AValue);
  if (AValues.size() > AKept) AValues.pop_front();
}

}  // namespace

TJitterLatency::TJitterLatency(TJitterLatencyPolicy APolicy) : FPolicy(APolicy), FCurrentMs(0) {
  FCurrentMs = Wanted(NeededMs());
}

int TJitterLatency::LongCap() const { return std::max({FPolicy.BaseMs, FPolicy.CapMs, FPolicy.LongCapMs}); }

int TJitterLatency::GiveUpCostMs() const {
  if (!FKeyFrameMs) return LongCap();
  return static_cast<int>(std::min(std::ceil(*FKeyFrameMs), static_cast<double>(LongCap())));
}

void TJitterLatency::Requested(uint16_t ASeqnum, TTime AAt) {
  FAsked.insert_or_assign(ASeqnum, TRequest{AAt});
  // Sequence numbers wrap: the oldest requests go first when too many are open.
  while (FAsked.size() > KeptRequests) {
    const auto Oldest = std::min_element(FAsked.begin(), FAsked.end(),
                                         [](const auto& A, const auto& B) { return A.second.At < B.second.At; });
    if (!Oldest->second.CountedLost) ++FUnansweredInARow;
    FAsked.erase(Oldest);
  }
}

void TJitterLatency::Retransmitted(uint16_t ASeqnum, TTime AAt) {
  const auto Request = FAsked.find(ASeqnum);
  if (Request == FAsked.end()) return;  // a second answer, or one to a request long forgotten
  // An answer to a request already counted lost still shows a car that retransmits, late.
  KeepNewest(FAnswersMs, std::max(0.0, Ms(AAt - Request->second.At)), KeptAnswers);
  FAsked.erase(Request);
  FUnansweredInARow = 0;
  FLastAnswer = AAt;
}

void TJitterLatency::PictureEnded(TTime AAt) {
  if (FLastPictureEnd) KeepNewest(FSpacingsMs, Ms(AAt - *FLastPictureEnd), KeptSpacings);
  FLastPictureEnd = AAt;
}

std::optional<double> TJitterLatency::AnswerMs() const {
  if (FAnswersMs.empty()) return std::nullopt;
  return *std::max_element(FAnswersMs.begin(), FAnswersMs.end());
}

double TJitterLatency::SpacingMs() const {
  // The median, within a tenth of a second: a car that paused is no slower car.
  if (FSpacingsMs.empty()) return FPolicy.UnknownSpacingMs;
  return std::min(Percentile(FSpacingsMs, 50), 100.0);
}

int TJitterLatency::NeededMs() const {
  const double Answer = AnswerMs().value_or(FPolicy.UnknownAnswerMs);
  return static_cast<int>(std::ceil(SpacingMs() + FPolicy.RequestDelayMs + 2 * Answer + FPolicy.MarginMs));
}

int TJitterLatency::Wanted(int ANeededMs) const {
  const int Base = std::max(FPolicy.BaseMs, 0);
  if (!CarRetransmits()) return Base;
  const int Cost = GiveUpCostMs();
  return std::clamp(std::max(ANeededMs, Cost), Base, std::max({Base, FPolicy.CapMs, Cost}));
}

int TJitterLatency::Next(TTime ANow) {
  // A request unanswered for twice what the car's answers need (the cap at least) will not be
  // answered: a car that does not retransmit is found as soon, however long a wait giving up
  // would cost. It is kept for a late answer until twice the longest wait has passed; a car that
  // answered another request within that time only refused this one.
  const int Needed = NeededMs();
  const auto Expired = std::chrono::milliseconds(2 * std::max(Needed, FPolicy.CapMs));
  const auto Forgotten = std::chrono::milliseconds(2 * LongCap());
  for (auto Request = FAsked.begin(); Request != FAsked.end();) {
    const auto Age = ANow - Request->second.At;
    if (Age >= Expired && !Request->second.CountedLost) {
      Request->second.CountedLost = true;
      if (!FLastAnswer || ANow - *FLastAnswer >= Forgotten) ++FUnansweredInARow;
    }
    Request = Age >= Forgotten ? FAsked.erase(Request) : std::next(Request);
  }
  const int Latency = Wanted(Needed);
  // A car found not to retransmit (or to again) is followed at once.
  if (Latency > FCurrentMs || Latency < FCurrentMs - FPolicy.StepMs || !CarRetransmits()) FCurrentMs = Latency;
  return FCurrentMs;
}

}  // namespace kva
