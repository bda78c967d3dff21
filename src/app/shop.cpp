// The shop: the plans and payment methods the page shows, and buying a plan
// (order, then payment on the panel's page or from the balance). Once a
// payment has started, the pending order and its watch (orders.cpp) take
// over.
#include <future>

#include <fmt/format.h>

#include "app/shop.h"

#include "app/account.h"
#include "app/account_rules.h"
#include "app/errors.h"
#include "base/trim.h"
#include "panel/client.h"
#include "store/store.h"

namespace velquora::app {

namespace {

base::Error notSignedIn() { return base::Error("app: 尚未登录"); }

// --- Descriptions ----------------------------------------------------------

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t skipTagSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// A prefix test: what follows the word is left to the caller. word must be lower case, since only
// letters of s are folded, and i must not exceed s.size(), or the unsigned subtraction wraps.
bool hasWordAt(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// The end (one past ">") of a line-break or closing block tag at s[i] ("<br>",
// "<br/>", "</p>", "</div>", "</li>", "</tr>", "</h1>".."</h6>", any case,
// white space allowed around the name); 0 when there is none.
size_t breakTagEnd(std::string_view s, size_t i) {
  // For "<br />" at 0, j goes to 1, past the name to 3, past the space to 4 and past the slash to
  // 5, where ">" gives 6.
  size_t j = skipTagSpace(s, i + 1);
  if (hasWordAt(s, j, "br")) {
    j = skipTagSpace(s, j + 2);
    if (j < s.size() && s[j] == '/') ++j;
  } else if (j < s.size() && s[j] == '/') {
    ++j;
    if (hasWordAt(s, j, "div")) {
      j += 3;
    } else if (hasWordAt(s, j, "li") || hasWordAt(s, j, "tr")) {
      j += 2;
    } else if (hasWordAt(s, j, "p")) {
      j += 1;
    } else if (hasWordAt(s, j, "h") && j + 1 < s.size() && s[j + 1] >= '1' && s[j + 1] <= '6') {
      j += 2;
    } else {
      return 0;
    }
  } else {
    return 0;
  }
  j = skipTagSpace(s, j);
  // Also rejects longer names with the same start: "<broken>" passes the "br" test but stops at
  // "o", and "</pre>" stops at "r". Both return 0 and are left for the last pass to drop.
  return j < s.size() && s[j] == '>' ? j + 1 : 0;
}

// Tags replaced in three linear passes, in this order: line breaks and
// closing block tags become a line break; list item openers ("<li", up to
// the next ">") become "• "; every other "<...>" goes. A "<" that no such
// tag starts is text ("速率<100Mbps" keeps its "<100Mbps"), and a "<" with
// no ">" after it ends the search, so unclosed or deeply nested markup costs
// no more than its length.
std::string replaceTags(std::string_view s) {
  std::string breaks;
  breaks.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      if (size_t end = breakTagEnd(s, i)) {
        breaks.push_back('\n');
        i = end;
        continue;
      }
    }
    breaks.push_back(s[i++]);
  }

  std::string items;
  items.reserve(breaks.size());
  std::string_view b = breaks;
  size_t i = 0;
  for (size_t open = b.find('<'); open != std::string_view::npos; open = b.find('<', open + 1)) {
    size_t name = skipTagSpace(b, open + 1);
    if (!hasWordAt(b, name, "li")) continue;
    size_t close = b.find('>', name + 2);
    // With no ">" from here on, later openers cannot close either; going on would repeat the same
    // search for each of them.
    if (close == std::string_view::npos) break;
    items.append(b.substr(i, open - i));
    items.append("• ");
    i = close + 1;
    open = close;
  }
  items.append(b.substr(i));

  std::string out;
  out.reserve(items.size());
  std::string_view t = items;
  i = 0;
  for (;;) {
    size_t open = t.find('<', i);
    if (open == std::string_view::npos) break;
    size_t close = t.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out.append(t.substr(i, open - i));
    i = close + 1;
  }
  out.append(t.substr(i));
  return out;
}

// Heading marks at the start of a line ("#" to "######" and white space),
// then every "**" and "__", then a Markdown bullet.
std::string cleanLine(std::string_view line) {
  line = base::TrimSpace(line);
  size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // For "## Plan" hashes is 2, k reaches 3 and "Plan" is left. "#1" keeps its mark because no
  // white space follows, and so does a run of seven.
  if (hashes >= 1 && hashes <= 6 && hashes < line.size() && isSpace(line[hashes])) {
    size_t k = hashes;
    while (k < line.size() && isSpace(line[k])) ++k;
    line.remove_prefix(k);
  }
  std::string out;
  out.reserve(line.size());
  for (size_t k = 0; k < line.size();) {
    if (k + 1 < line.size() && ((line[k] == '*' && line[k + 1] == '*') ||
                                (line[k] == '_' && line[k + 1] == '_'))) {
      k += 2;
      continue;
    }
    out.push_back(line[k++]);
  }
  // Tested on out, after the emphasis marks are gone, so "**- 5 GB**" becomes "• 5 GB".
  if (out.starts_with("- ") || out.starts_with("* ")) out.replace(0, 2, "• ");
  return out;
}

void appendUTF8(std::string& out, uint32_t cp) {
  // Zero, surrogates and values past the Unicode range become U+FFFD, so a reference adds no NUL
  // byte and no invalid UTF-8.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+2022 takes this branch and gives the bytes E2 80 A2.
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

struct NamedRef {
  std::string_view name;
  uint32_t cp;
};
// The references plan descriptions use: markup escapes, spaces, quotes,
// dashes, currency and common symbols.
constexpr NamedRef kNamedRefs[] = {
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},
    {"apos", '\''},     {"nbsp", 0xA0},      {"ensp", 0x2002},    {"emsp", 0x2003},
    {"thinsp", 0x2009}, {"zwnj", 0x200C},    {"zwj", 0x200D},     {"shy", 0xAD},
    {"copy", 0xA9},     {"reg", 0xAE},       {"trade", 0x2122},   {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},   {"lsquo", 0x2018},   {"rsquo", 0x2019},
    {"ldquo", 0x201C},  {"rdquo", 0x201D},   {"laquo", 0xAB},     {"raquo", 0xBB},
    {"middot", 0xB7},   {"bull", 0x2022},    {"deg", 0xB0},       {"plusmn", 0xB1},
    {"times", 0xD7},    {"divide", 0xF7},    {"yen", 0xA5},       {"euro", 0x20AC},
    {"pound", 0xA3},    {"cent", 0xA2},      {"sect", 0xA7},      {"para", 0xB6},
    {"larr", 0x2190},   {"uarr", 0x2191},    {"rarr", 0x2192},    {"darr", 0x2193},
    {"hearts", 0x2665}, {"star", 0x2606},    {"check", 0x2713},   {"infin", 0x221E},
    {"le", 0x2264},     {"ge", 0x2265},      {"ne", 0x2260},      {"asymp", 0x2248},
};

}  // namespace

// Decodes in one pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". Whatever cannot be decoded stays as written.
std::string DecodeHTMLEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // References are short; a far-off ";" belongs to something else.
    if (semi == std::string_view::npos || semi - i > 32) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool decoded = false;
    if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint64_t cp = 0;
      // At most eight digits, so cp cannot overflow: the largest hex value is 0xFFFFFFFF. A longer
      // run stays text even when it is padded with zeros.
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int v = hex ? base::HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (v < 0) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + uint64_t(v);
      }
      if (ok) {
        appendUTF8(out, cp > 0x10FFFF ? 0xFFFD : uint32_t(cp));
        decoded = true;
      }
    } else {
      for (const auto& n : kNamedRefs) {
        if (n.name == ref) {
          appendUTF8(out, n.cp);
          decoded = true;
          break;
        }
      }
    }
    if (decoded) {
      i = semi + 1;
    } else {
      // Copies the "&" alone so that a reference inside the failed span is still found: in "R&D
      // &lt;" the first try is "D &lt", which matches nothing, and "&lt;" is decoded later.
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string HTMLToText(std::string_view html) {
  // Tags go before references are decoded; the other way round, "&lt;b&gt;" would turn into "<b>"
  // and be removed as a tag.
  std::string text = DecodeHTMLEntities(replaceTags(html));
  std::string joined;
  joined.reserve(text.size());
  size_t start = 0;
  bool first = true;
  // The "<=" lets the empty line after a final line break through; the last round sets start to
  // text.size() + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) joined.push_back('\n');
    first = false;
    joined += cleanLine(line);
    start = end + 1;
  }
  // Runs of three or more line breaks become one blank line.
  std::string out;
  out.reserve(joined.size());
  // Counted after cleaning, so lines that became empty count too: "a", "**", "**", "b" on four
  // lines give three breaks in a row, of which two are kept.
  size_t breaks = 0;
  for (char c : joined) {
    if (c == '\n') {
      if (++breaks <= 2) out.push_back(c);
      continue;
    }
    breaks = 0;
    out.push_back(c);
  }
  return std::string(base::TrimSpace(out));
}

std::string CycleLabel(std::string_view key) { return panel::BillingCycle(std::string(key)).Display(); }

std::string UserText(const base::Error& err) {
  if (const auto* p = panel::AsError(err)) return p->Message;
  std::string_view t = err.text();
  if (t.starts_with("panel: ")) t.remove_prefix(7);
  return std::string(t);
}

namespace {

// The page's view of a plan; no prices means the plan is not shown.
std::optional<PlanView> planView(bool current, Access access, const panel::Plan& p) {
  PlanView v;
  v.ID = p.ID;
  v.Name = p.Name;
  v.Description = HTMLToText(p.ContentHTML);
  v.Tags = p.Tags;
  v.TrafficBytes = p.TrafficBytes;
  v.DeviceLimit = p.DeviceLimit.value_or(0);
  for (const auto& cycle : p.Cycles) {
    // A reset is offered only on the current plan while access is neither Expired nor NoPlan.
    // Elsewhere the cycle is skipped, so a plan with no other cycle ends up without prices and is
    // not shown.
    if (cycle == panel::BillingCycle::kReset &&
        !(current && access != Access::Expired && access != Access::NoPlan)) {
      continue;
    }
    auto price = p.Prices.find(cycle);
    // A cycle missing from Prices is still listed, at 0, and so still keeps the plan visible.
    v.Prices.push_back({cycle.APIValue(), cycle.Display(), price == p.Prices.end() ? 0 : price->second});
  }
  v.Current = current;
  // The current plan stays buyable after it is taken off sale, so it can be renewed.
  v.Buyable = current || p.Sell;
  if (v.Prices.empty()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<ShopView> Shop::LoadShop(const base::Context& ctx) {
  auto session = hub_.account->Current();
  if (!session || !session->Client() || session->Creds().AuthHeader.empty()) {
    return base::Fail(notSignedIn());
  }
  const auto& client = session->Client();
  const std::string auth = session->Creds().AuthHeader;
  // Runs beside the plans request to save a round trip. The task borrows ctx and auth, so it must
  // finish before this method returns; get below waits for it before either error is looked at.
  auto methods_fut = std::async(std::launch::async, [&, client = client] {
    return client->PaymentMethods(ctx, auth);
  });
  auto plans = client->Plans(ctx, auth);
  auto methods = methods_fut.get();
  if (!plans) return base::Fail(plans.error());
  if (!methods) return base::Fail(methods.error());

  // One snapshot, taken after the requests, so the plan, access and balance shown belong to the
  // same state.
  const app::State st = hub_.Snapshot();
  const int64_t current = st.Subscription ? st.Subscription->PlanID : 0;
  std::vector<panel::Plan> list = std::move(*plans);
  if (current > 0) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const panel::Plan& p) { return p.ID == current; });
    if (it != list.end()) {
      // Moves the current plan to the front and keeps the order of the rest: 1, 2, 3 with 3
      // current becomes 3, 1, 2.
      std::rotate(list.begin(), it, it + 1);
    } else if (auto one = client->Plan(ctx, auth, current)) {
      // A current plan absent from the list is fetched by itself. If that fails the shop still
      // loads, just without it.
      list.insert(list.begin(), std::move(*one));
    } else {
      hub_.log.Warn("取不到当前套餐，续费入口将不可用", {{"plan_id", current}, {"err", one.error()}});
    }
  }

  ShopView view;
  for (const auto& p : list) {
    if (auto v = planView(current > 0 && p.ID == current, st.Access, p)) {
      view.Plans.push_back(std::move(*v));
    }
  }
  for (const auto& m : *methods) view.Methods.push_back({m.ID, m.Name});
  view.BalanceCents = st.Account ? st.Account->BalanceCents : 0;

  std::map<int64_t, panel::Plan> by_id;
  // Moves the plans out of list, so this must come after the views are built. emplace keeps the
  // first of two equal IDs.
  for (auto& p : list) by_id.emplace(p.ID, std::move(p));
  // Goes through the session so that plans fetched for an account that has since signed out do not
  // replace the cache. plans_mu_ is taken inside the session's lock here.
  if (!session->Apply([&] {
        std::lock_guard lock(plans_mu_);
        plans_ = std::move(by_id);
      })) {
    return base::Fail(notSignedIn());
  }
  return view;
}

base::Result<PurchaseResult> Shop::Purchase(const base::Context& ctx, int64_t plan_id,
                                            std::string_view cycle, int64_t method_id) {
  auto session = hub_.account->Current();
  if (!session || !session->Client() || session->Creds().AuthHeader.empty()) {
    return base::Fail(notSignedIn());
  }
  AccountSession& s = *session;
  auto pending_error = [] {
    return base::MarkedErrorf(ErrPendingOrder(), "{}，请先完成支付或取消它", ErrPendingOrder());
  };
  if (hub_.Snapshot().PendingOrder) return base::Fail(pending_error());
  const panel::BillingCycle bc{std::string(cycle)};
  if (!bc.Known()) return base::Fail(base::Errorf("app: 不支持的付款周期: {}", cycle));
  // checkout tests this as well, but by then an order would already have been created.
  if (method_id < 1) return base::Fail(base::Error("app: 请选择支付方式"));

  auto trade = s.Client()->CreateOrder(ctx, s.Creds().AuthHeader, plan_id, bc, "");
  if (!trade) {
    // Creating can fail because an order is already open. If one is adopted, the caller gets the
    // pending-order error in place of the panel's.
    if (adoptOpenOrder(s, ctx, "")) return base::Fail(pending_error());
    return base::Fail(trade.error());
  }
  // Used when LoadShop has not cached this plan or its price. Both values go only into the pending
  // order's record, not into the payment request.
  std::string name = "套餐";
  int64_t price = 0;
  {
    // Released before setPendingOrder, so plans_mu_ is not held while the session's results are
    // applied.
    std::lock_guard lock(plans_mu_);
    if (auto it = plans_.find(plan_id); it != plans_.end()) {
      name = it->second.Name;
      if (auto pr = it->second.Prices.find(bc); pr != it->second.Prices.end()) price = pr->second;
    }
  }
  // Recorded before payment is tried, so an order whose checkout fails can still be paid through
  // PayPendingOrder.
  setPendingOrder(s, {*trade, name, std::string(cycle), price, method_id,
                      store::UnixSeconds(hub_.clock.Now())});
  // The session may have ended during the request; payment must not start for an account that has
  // signed out.
  if (s.Ended()) return base::Fail(notSignedIn());
  hub_.log.Info("已下单", {{"trade_no", *trade}, {"plan_id", plan_id}, {"cycle", cycle}});
  return checkout(s, ctx, *trade, method_id);
}

base::Result<PurchaseResult> Shop::checkout(AccountSession& s, const base::Context& ctx,
                                            const std::string& trade_no, int64_t method_id) {
  // PayPendingOrder and ResumeOrder do not test the client themselves and rely on this check.
  if (!s.Client()) return base::Fail(notSignedIn());
  if (method_id < 1) return base::Fail(base::Error("app: 请选择支付方式"));
  rememberMethod(s, trade_no, method_id);
  auto url = s.Client()->Checkout(ctx, s.Creds().AuthHeader, trade_no, method_id);
  if (!url) {
    return base::Fail(base::Errorf("发起支付失败：{}。订单已保留，可在「待支付订单」里重试",
                                   UserText(url.error())));
  }
  if (s.Ended()) return base::Fail(notSignedIn());
  // A URL means the user still has to pay on that page, so the outcome can only be learned by
  // watching the order. An empty URL means the balance covered it.
  if (!url->empty()) {
    startOrderWatch(s);
    return PurchaseResult{trade_no, *url, false};
  }
  hub_.log.Info("订单已由余额抵扣", {{"trade_no", trade_no}});
  // Checked at once, since no payment page is involved; the watch starts only when this check
  // returns false.
  if (!checkPendingOrder(s, ctx)) startOrderWatch(s);
  return PurchaseResult{trade_no, "", true};
}

base::Result<PurchaseResult> Shop::PayPendingOrder(const base::Context& ctx, int64_t method_id) {
  auto pending = hub_.Snapshot().PendingOrder;
  if (!pending) return base::Fail(base::Error("app: 没有待支付的订单"));
  auto session = hub_.account->Current();
  if (!session) return base::Fail(notSignedIn());
  // Below 1 means the method stored with the order: 0 with a stored 3 pays with 3. If the stored
  // one is below 1 too, checkout refuses it.
  if (method_id < 1) method_id = pending->MethodID;
  return checkout(*session, ctx, pending->TradeNo, method_id);
}

base::Result<PurchaseResult> Shop::ResumeOrder(const base::Context& ctx, std::string_view trade_no,
                                               int64_t method_id) {
  const std::string trade(trade_no);
  auto session = hub_.account->Current();
  if (!session) return base::Fail(notSignedIn());
  auto pending = hub_.Snapshot().PendingOrder;
  // The order already pending goes straight to payment; any other must first be adopted. Unlike
  // PayPendingOrder, there is no fallback to the stored method, so a method_id below 1 fails in
  // checkout.
  if (pending && pending->TradeNo == trade) return checkout(*session, ctx, trade, method_id);
  if (!adoptOpenOrder(*session, ctx, trade)) {
    return base::Fail(base::Error("app: 这笔订单已无法支付，可能已支付或已取消"));
  }
  return checkout(*session, ctx, trade, method_id);
}

}  // namespace velquora::app
