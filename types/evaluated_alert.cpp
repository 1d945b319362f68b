/*
 * Reads one flat JSON object into the nested EvaluatedAlert. Three record layouts are chained,
 * each passing keys it does not know to the record inside it, and AlertDetails is read as a tagged
 * variant through kDetails. EvaluatedAlertReader::read starts the parse, which calls back into
 * read_evaluated_alert with the alert as an untyped target.
 */
#include "types/evaluated_alert.h"

#include "types/alert_fields.h"
#include "types/date_time_json.h"
#include "types/enums_json.h"
#include "types/json_reader.h"

namespace orvalen {
namespace json {
// Must come before the definition below, which is qualified with json:: and so needs an earlier
// declaration.
bool read_value(Context& ctx, Value& value, AlertDetails& out);
}  // namespace json

namespace {

// Building these layouts as constants makes a duplicate key or more than kMaxFields rows a compile
// error. The text is what type errors name as expected.
constexpr auto kHodBreak = json::record_of<HodBreak>("struct variant AlertDetails::HodBreak");
constexpr auto kLodBreak = json::record_of<LodBreak>("struct variant AlertDetails::LodBreak");
constexpr auto kVolumeAcceleration =
    json::record_of<VolumeAcceleration>("struct variant AlertDetails::VolumeAcceleration");
constexpr auto kTopReversal =
    json::record_of<TopReversal>("struct variant AlertDetails::TopReversal");
constexpr auto kBottomReversal =
    json::record_of<BottomReversal>("struct variant AlertDetails::BottomReversal");
constexpr auto kSqueeze = json::record_of<Squeeze>("struct variant AlertDetails::Squeeze");
constexpr auto kMicroSqueeze =
    json::record_of<MicroSqueeze>("struct variant AlertDetails::MicroSqueeze");
constexpr auto kOpenMomentum =
    json::record_of<OpenMomentum>("struct variant AlertDetails::OpenMomentum");

// Replaces whatever the variant held with a default V and returns its address, which the reader
// then fills. The layout in the same table row must describe V, since void* hides a mismatch.
template <class V>
void* emplace_details(void* target) {
  return &static_cast<AlertDetails*>(target)->emplace<V>();
}

// Tags in the order of the variant's alternatives (and of AlertType).
constexpr json::VariantDef kDetailsVariants[] = {
    {kAlertTypeNames[0], &kHodBreak, &emplace_details<HodBreak>},
    {kAlertTypeNames[1], &kLodBreak, &emplace_details<LodBreak>},
    {kAlertTypeNames[2], &kVolumeAcceleration, &emplace_details<VolumeAcceleration>},
    {kAlertTypeNames[3], &kTopReversal, &emplace_details<TopReversal>},
    {kAlertTypeNames[4], &kBottomReversal, &emplace_details<BottomReversal>},
    {kAlertTypeNames[5], &kSqueeze, &emplace_details<Squeeze>},
    {kAlertTypeNames[6], &kMicroSqueeze, &emplace_details<MicroSqueeze>},
    {kAlertTypeNames[7], &kOpenMomentum, &emplace_details<OpenMomentum>},
};
// Compares counts only; a name paired with the wrong struct would still compile.
static_assert(std::size(kDetailsVariants) == std::variant_size_v<AlertDetails>);

constexpr json::TaggedLayout kDetails{"internally tagged enum AlertDetails", json::kDetailsTag, "",
                                      kDetailsVariants};

constexpr auto kAlertCore = json::record_of<AlertCore>("struct AlertCore");
// The lambda finds the inner record within the outer one, so a key unknown to EvaluatedAlert is
// offered to EnrichedAlert and then to AlertCore.
constexpr auto kEnrichedAlert = json::record_of<EnrichedAlert>(
    "struct EnrichedAlert", &kAlertCore,
    [](void* r) -> void* { return &static_cast<EnrichedAlert*>(r)->alert; });
constexpr auto kEvaluatedAlert = json::record_of<EvaluatedAlert>(
    "struct EvaluatedAlert", &kEnrichedAlert,
    [](void* r) -> void* { return &static_cast<EvaluatedAlert*>(r)->enriched; });

// Gives read_record the ReadFn shape; target must point to an EvaluatedAlert.
bool read_evaluated_alert(json::Context& ctx, json::Value& value, void* target) {
  return json::read_record(ctx, value, kEvaluatedAlert, target);
}

}  // namespace

bool json::read_value(Context& ctx, Value& value, AlertDetails& out) {
  return read_tagged(ctx, value, kDetails, &out);
}

struct EvaluatedAlertReader::Impl {
  json::Parser parser;
  std::string error;
};

EvaluatedAlertReader::EvaluatedAlertReader() : impl_(std::make_unique<Impl>()) {}
EvaluatedAlertReader::~EvaluatedAlertReader() = default;

Result<EvaluatedAlert, std::string> EvaluatedAlertReader::read(std::string_view json) {
  EvaluatedAlert alert;
  if (!impl_->parser.parse(json, kEvaluatedAlert.expecting, &read_evaluated_alert, &alert,
                           impl_->error)) {
    // Moving the text out is fine for reuse, because the next failure assigns error afresh.
    return fail(std::move(impl_->error));
  }
  return alert;
}

}  // namespace orvalen
