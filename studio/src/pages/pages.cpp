/*
 * Renders the HTML pages from template files in the runtime directory. A page handler passes a
 * template name and a head context as JSON text to render_page, which renders the end and head
 * parts first and then puts their HTML into the page's own context. The hub page builds its
 * contexts in code because they carry the hub address and two lists; the plain pages use fixed
 * JSON. Failures travel up as Result values, and page_reply turns them into a status.
 */
#include "pages/pages.h"

#include <array>

#include "base/text.h"
#include "core/app_state.h"
#include "core/json_write.h"
#include "core/records.h"
#include "core/runtime_layout.h"
#include "handlebars/handlebars.h"
#include "platform/filesystem.h"

namespace velk::pages {

using web::HttpReply;
using web::HttpRequest;
using web::PathParams;
using handlebars::TemplateContext;
using handlebars::TemplateRegistry;
namespace {

using namespace std::string_view_literals;

// The name gets its folder and ".html" here, so callers pass "hub", not "hub.html".
Result<std::string> read_template(const std::string& folder, std::string_view name) {
  const std::string path = folder + "/" + std::string(name) + ".html";
  // A worker never waits on a file: a FIFO or device here fails the page instead.
  auto text = platform::read_regular_file(path);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail(path + " is not UTF-8 text");
  return text;
}

Result<TemplateContext> parse_context(std::string_view text) {
  // With exceptions off, text that does not parse comes back as a discarded value, which the next
  // line turns into a Failure.
  TemplateContext context = TemplateContext::parse(text, nullptr, false);
  if (context.is_discarded()) return fail("a page context is not JSON");
  return context;
}

// `file` picks the template on disk and is named in compile errors; `name` is just the key it is
// registered and rendered under. The registry lives for one call, so pages that share the key
// "template" do not meet, and the escaping choice does not carry over to another render.
Result<std::string> render_one(const std::string& folder, std::string_view file, std::string name,
                               const TemplateContext& context, bool escaping) {
  auto text = read_template(folder, file);
  if (!text) return fail(text.failure());
  TemplateRegistry registry;
  registry.set_escaping(escaping);
  if (Status compiled = registry.register_template(name, *text); !compiled) {
    return fail(std::string(file) + ".html: " + compiled.error());
  }
  return registry.render(name, context);
}

// The failure's reason is not sent to the browser, which gets an empty 500.
HttpReply page_reply(const Result<std::string>& html) {
  if (!html) return HttpReply::empty(500);
  return HttpReply::text(*html);
}

// The head context of the plain pages: their title and the flag naming the page.
HttpReply plain_page(std::string_view template_name, std::string_view head_context) {
  // The page context starts as an empty object, so these templates see no values but `head` and
  // `end`.
  return page_reply(render_page(template_name, head_context, "{}"));
}

// The size is part of the type: adding an entry without raising it does not compile, and removing
// one without lowering it leaves an empty tag at the end of the list. The same holds for the
// publishers below.
constexpr std::array<std::string_view, 20> kHubTags{
    "llm",  "gguf",   "llama",  "mistral",          "fineweb",         "7B",
    "8B",   "70B",    "8x7B",   "llama3",           "mixture of experts", "text generation",
    "image generation", "text to image", "text to audio", "tasks", "MOE", "mixtral",
    "stable diffusion", "StableDiffusionXLPipeline"};

constexpr std::array<std::string_view, 16> kHubPublishers{
    "meta",     "mistralai",     "stabilityai",  "huggingface", "ada-lindqvist", "lighteval",
    "tomas-reyes", "tensorflow", "tinygrad",     "mika-tanaka", "mozilla-ocho",  "openinterpreter",
    "pytorch",  "corcelio",      "allenai",      "2noise"};

}  // namespace

Result<std::string> render_page(std::string_view template_name, std::string_view head_context,
                                std::string_view page_context) {
  const std::string folder =
      runtime_layout::templates_dir(app_state().with([](const AppState& app) { return app.runtime_path; }));

  // Rendered with an empty context, so end.html gets no values from the page or the head.
  auto end = render_one(folder, "end", "end", TemplateContext::object(), true);
  if (!end) return end;

  auto head_values = parse_context(head_context);
  if (!head_values) return fail(head_values.failure());
  // Escaping is on here, so a title with '<' or '&' is shown as text and not read as markup.
  auto head = render_one(folder, "head", "head", *head_values, true);
  if (!head) return head;

  auto page_values = parse_context(page_context);
  if (!page_values) return fail(page_values.failure());
  // Named entries are added next, which needs an object: a context such as `[]` or `3` is valid
  // JSON but fails here. Entries called `head` or `end` that the caller passed are replaced.
  if (!page_values->is_object()) return fail("the page context is not an object");
  (*page_values)["head"] = std::move(*head);
  (*page_values)["end"] = std::move(*end);
  // `head` and `end` are finished HTML by now; with escaping on, their tags would appear on the
  // page as text.
  return render_one(folder, template_name, "template", *page_values, false);
}

// The lists and the hub address go into the head's context, so head.html can use them; the hub
// template itself gets `is_home`, `head` and `end`. Both objects are dumped to text because
// render_page takes JSON text and parses it again.
Result<std::string> render_hub_page() {
  JsonValue head = JsonValue::object();
  head["title"] = "Velk Studio | Hub";
  head["is_hub"] = true;
  head["hub_url"] = hub_url();
  head["tags"] = JsonValue::array();
  for (std::string_view tag : kHubTags) head["tags"].push_back(std::string(tag));
  head["publishers"] = JsonValue::array();
  for (std::string_view publisher : kHubPublishers) head["publishers"].push_back(std::string(publisher));
  JsonValue page = JsonValue::object();
  page["is_home"] = true;
  return render_page("hub", dump_compact(head), dump_compact(page));
}

HttpReply index_redirect(const HttpRequest&, const PathParams&) {
  // A 302 is a temporary redirect, so browsers do not keep it as a lasting replacement for the
  // address.
  HttpReply reply = HttpReply::empty(302);
  reply.headers.emplace_back("Location", "/hub");
  return reply;
}

HttpReply hub_page(const HttpRequest&, const PathParams&) { return page_reply(render_hub_page()); }

// The request and its path parameters are not used: the same HTML is served whichever resource is
// asked for.
HttpReply hub_resource_page(const HttpRequest&, const PathParams&) {
  return plain_page("hub_resource", R"({"title": "Velk Studio | Hub ", "is_resource": true})");
}
HttpReply chat_page(const HttpRequest&, const PathParams&) {
  return plain_page("chat", R"({"title": "Velk Studio | Chat", "is_chat": true})");
}
HttpReply node_page(const HttpRequest&, const PathParams&) {
  return plain_page("node", R"({"title": "Velk Studio | Node", "is_node": true})");
}
HttpReply account_page(const HttpRequest&, const PathParams&) {
  return plain_page("account", R"({"title": "Velk Studio | Account", "is_account": true})");
}
HttpReply leaderboards_page(const HttpRequest&, const PathParams&) {
  return plain_page("leaderboards", R"({"title": "Velk Studio | Leaderboards", "is_leaderboards": true})");
}
// The settings' values are not part of this context; the template receives them neither from here
// nor from the head.
HttpReply settings_page(const HttpRequest&, const PathParams&) {
  return plain_page("settings", R"({"title": "Velk Studio | Settings", "is_settings": true})");
}

}  // namespace velk::pages
