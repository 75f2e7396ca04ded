#include "wire/record.hpp"
#include "workbench/workbench.hpp"

namespace tessary::wire {

namespace {

using workbench::Dashboard;
using workbench::Layout;
using workbench::Widget;

constexpr FieldDesc kWidgetFields[] = {
    field<&Widget::id>("id"),
    field<&Widget::kind>("kind"),
    field<&Widget::title>("title"),
    field<&Widget::text>("text"),
    field<&Widget::saved_query_id>("savedQueryId", Presence::kOptional, WhenAbsent::kNull),
    field<&Widget::query_version>("queryVersion", Presence::kOptional, WhenAbsent::kNull),
    field<&Widget::sql>("sql"),
    field<&Widget::saved_connection_id>("savedConnectionId", Presence::kOptional,
                                        WhenAbsent::kNull),
    field<&Widget::chart>("chart"),
    field<&Widget::x>("x", Presence::kOptional, WhenAbsent::kNull),
    field<&Widget::y>("y", Presence::kOptional, WhenAbsent::kNull),
    field<&Widget::width>("width"),
    field<&Widget::date_column>("dateColumn"),
};
constexpr RecordDesc kWidget{"Widget", kWidgetFields};

constexpr FieldDesc kDashboardFields[] = {
    field<&Dashboard::id>("id"),
    field<&Dashboard::name>("name"),
    field<&Dashboard::widgets>("widgets"),
    field<&Dashboard::date_range>("dateRange"),
};
constexpr RecordDesc kDashboard{"Dashboard", kDashboardFields};

constexpr FieldDesc kLayoutFields[] = {
    field<&Layout::documents>("documents"),
    field<&Layout::active_id>("activeId", Presence::kNullable, WhenAbsent::kNull),
    field<&Layout::dashboards>("dashboards"),
    field<&Layout::saved_at>("savedAt"),
};
constexpr RecordDesc kLayout{"Layout", kLayoutFields};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(Widget, kWidget)
TESSARY_WIRE_DEFINE_RECORD(Dashboard, kDashboard)
TESSARY_WIRE_DEFINE_RECORD(Layout, kLayout)

}  // namespace tessary::wire

namespace tessary::workbench {

Result<Layout> read_layout(std::string_view json_text) { return wire::read_json<Layout>(json_text); }

Result<Layout> read_layout(const wire::Value& value) {
  Layout out;
  if (auto s = wire::Codec<Layout>::read(value, out); !s) return fail(s.error());
  return out;
}

std::string write_layout(const Layout& layout) { return wire::write_json(layout); }

Result<wire::Document> read_layout_document(std::string_view json_text) {
  return wire::read_json<wire::Document>(json_text);
}

std::string write_layout_document(const wire::Document& document) { return wire::write_json(document); }

}  // namespace tessary::workbench
