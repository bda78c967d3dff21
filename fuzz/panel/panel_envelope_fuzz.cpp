// Panel answers: the envelope and every record type read from "data".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "panel/lenient_bool.h"
#include "panel/wire.h"

namespace wire = velquora::panel::wire;

namespace {

// Runs one input through the panel decoders twice over: the raw text goes to the standalone
// parsers, and the data of an envelope that parses is decoded as one record type after another. A
// record that decodes is handed to its converter where one is called here, so conversion also
// meets odd but well-formed values. Results are dropped, since the target looks for crashes and
// not for wrong answers.
template <typename T>
void Decode(std::string_view body) {
  (void)wire::DecodeBody<T>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)velquora::panel::LenientBool::Parse(body);
  (void)wire::ParseCheckout(body);

  auto env = wire::ParseEnvelope(body);
  // Input without envelope data ends here, so the whole-body Decode at the bottom also runs only
  // for an envelope that carries data.
  if (!env || !env->HasData()) return 0;
  const auto& d = env->Data;
  if (auto r = wire::DecodeData<wire::UserRecord>(d)) (void)wire::ToAccountInfo(*r);
  if (auto r = wire::DecodeData<wire::SubscriptionRecord>(d)) (void)wire::ToSubscriptionInfo(*r);
  if (auto r = wire::DecodeData<wire::PlanRecord>(d)) (void)wire::ConvertPlan(*r);
  if (auto r = wire::DecodeData<std::vector<wire::PlanRecord>>(d)) (void)wire::ShownPlansSorted(*r);
  if (auto r = wire::DecodeData<std::vector<wire::OrderRecord>>(d)) (void)wire::ConvertOrders(*r);
  if (auto r = wire::DecodeData<std::vector<wire::PaymentMethodRecord>>(d)) {
    (void)wire::ConvertPaymentMethods(*r);
  }
  (void)wire::DecodeData<wire::AuthRecord>(d);
  (void)wire::DecodeData<wire::VersionRecord>(d);
  (void)wire::DecodeData<wire::GiftCardCheckRecord>(d);
  (void)wire::DecodeData<wire::GiftCardRedeemRecord>(d);
  (void)wire::DecodeData<int64_t>(d);
  (void)wire::DecodeData<std::string>(d);
  Decode<wire::UserRecord>(body);
  return 0;
}
