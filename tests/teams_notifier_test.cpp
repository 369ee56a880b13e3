#include "quillmere/remote/teams_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere/util/secrets.h"
#include "tests/standins/standin_servers.h"
#include "tests/support/process.h"

namespace quillmere::teams_notifier_test {
namespace {

const RequestFile kRequest{
    {"ABC-12", "dev", "web_app"}, "dev-ABC-12-web_app", "dev", "", "", "", {}};

using standins::TeamsStandin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::ScopedEnv;
using ::testing::StartsWith;
using ordered_json = nlohmann::ordered_json;

const nlohmann::json kMrData = {
    {"iid", 17},
    {"title", "ABC-12: Onboard web_app to dev"},
    {"web_url", "https://gitlab.example.com/platform/config/-/merge_requests/17"},
    {"created_at", "2024-05-01T12:34:56.789Z"},
    {"author", {{"id", 3}, {"name", "Onboarding Bot"}}},
};

// The whole card, members in their documented order.
const char* const kExpectedCard = R"json({
  "@type": "MessageCard",
  "@context": "https://schema.org/extensions",
  "summary": "New MR: web_app onboarding to dev",
  "themeColor": "0078D4",
  "title": "🚀 Project Onboarding: web\\_app",
  "sections": [
    {
      "activityTitle": "📋 **ABC-12: Onboard web\\_app to dev**",
      "activitySubtitle": "Project **web\\_app** is being onboarded to **DEV** environment",
      "activityImage": "https://about.gitlab.com/images/press/logo/png/gitlab-icon-rgb.png",
      "facts": [
        {"name": "🎯 Project:", "value": "**web\\_app**"},
        {"name": "🎫 Jira Ticket:", "value": "[ABC-12](https://jira.example.com/browse/ABC-12)"
},
        {"name": "🔢 MR ID:", "value": "!17"},
        {"name": "🌿 Source Branch:", "value": "dev-ABC-12-web\\_app"},
        {"name": "🎯 Target Branch:", "value": "dev"},
        {"name": "🌍 Environment:", "value": "DEV"},
        {"name": "👤 Author:", "value": "Onboarding Bot"},
        {"name": "👥 Reviewers:", "value": "alice, bob"},
        {"name": "🏷️ Labels:", "value": "project-onboarding, auto-generated, Korvane Autonomous AI Agent"},
        {"name": "📅 Created At:", "value": "2024-05-01 12:34:56"},
        {"name": "📌 Status:", "value": "🟡 Open — Awaiting Review"}
      ],
      "markdown": true
},
    {
      "title": "📝 What's Being Onboarded?",
      "text": "\n**Project Configuration for web\\_app**\n- Environment: DEV\n- Configuration file has been added to the repository\n- Ready for review and validation\n                ",
      "markdown": true
    }
  ],
  "potentialAction": [
    {"@type": "OpenUri", "name": "🔍 View Merge Request",
     "targets": [{"os": "default", "uri": "https://gitlab.example.com/platform/config/-/merge_requests/17"}]},
    {"@type": "OpenUri", "name": "🎫 View Jira Ticket",
     "targets": [{"os": "default", "uri": "https://jira.example.com/browse/ABC-12"}]}
  ]
})json";

// The same card for a Workflows webhook: one Adaptive Card in a message.
const char* const kExpectedAdaptiveMessage = R"json({
  "type": "message",
  "attachments": [{
    "contentType": "application/vnd.microsoft.card.adaptive",
    "contentUrl": null,
    "content": {
      "$schema": "http://adaptivecards.io/schemas/adaptive-card.json",
      "type": "AdaptiveCard", "version": "1.4", "msteams": {"width": "Full"},
      "body": [
        {"type": "TextBlock", "text": "🚀 Project Onboarding: web\\_app", "wrap": true,
         "size": "Large", "weight": "Bolder"},
        {"type": "TextBlock", "text": "📋 **ABC-12: Onboard web\\_app to dev**", "wrap": true},
        {"type": "TextBlock", "text": "Project **web\\_app** is being onboarded to **DEV** environment",
         "wrap": true, "isSubtle": true, "spacing": "None"},
        {"type": "FactSet", "facts": [
          {"title": "🎯 Project:", "value": "**web\\_app**"},
          {"title": "🎫 Jira Ticket:", "value": "[ABC-12](https://jira.example.com/browse/ABC-12)"},
          {"title": "🔢 MR ID:", "value": "!17"},
          {"title": "🌿 Source Branch:", "value": "dev-ABC-12-web\\_app"},
          {"title": "🎯 Target Branch:", "value": "dev"},
          {"title": "🌍 Environment:", "value": "DEV"},
          {"title": "👤 Author:", "value": "Onboarding Bot"},
          {"title": "👥 Reviewers:", "value": "alice, bob"},
          {"title": "🏷️ Labels:", "value": "project-onboarding, auto-generated, Korvane Autonomous AI Agent"},
          {"title": "📅 Created At:", "value": "2024-05-01 12:34:56"},
          {"title": "📌 Status:", "value": "🟡 Open — Awaiting Review"}]},
        {"type": "TextBlock", "text": "📝 What's Being Onboarded?", "wrap": true,
         "weight": "Bolder", "separator": true},
        {"type": "TextBlock", "text": "**Project Configuration for web\\_app**\n- Environment: DEV\n- Configuration file has been added to the repository\n- Ready for review and validation", "wrap": true}
      ],
      "actions": [
        {"type": "Action.OpenUrl", "title": "🔍 View Merge Request",
         "url": "https://gitlab.example.com/platform/config/-/merge_requests/17"},
        {"type": "Action.OpenUrl", "title": "🎫 View Jira Ticket",
         "url": "https://jira.example.com/browse/ABC-12"}
      ]
    }
  }]
})json";

struct TeamsNotifierTest : ::testing::Test {
  TeamsNotifierTest() {
    env.set("no_proxy", "127.0.0.1,localhost");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    settings.jira_base_url = "https://jira.example.com/browse";
    settings.reviewer_usernames = split_reviewer_usernames(" alice,, bob ");
    settings.teams_webhook_url = teams.webhook_url();
  }

  ordered_json card(const nlohmann::json& mr_data) {
    return build_teams_card(settings, mr_data, kRequest);
  }
  // The value of the fact named `name`.
  static std::string fact(const ordered_json& card, const std::string& name) {
    for (const auto& entry : card["sections"][0]["facts"])
      if (entry["name"] == name) return entry["value"];
    return "<no such fact>";
  }
  void send(const nlohmann::json& mr_data) {
    send_mr_notification_to_teams(http, settings, mr_data, kRequest);
  }

  ScopedEnv env;
  CurlGlobal curl;
  TeamsStandin teams;
  HttpClient http;
  Settings settings;
  LogCapture log;
};

TEST_F(TeamsNotifierTest, CardHoldsEveryMemberInOrder) {
  EXPECT_EQ(card(kMrData).dump(2), ordered_json::parse(kExpectedCard).dump(2));
}

TEST_F(TeamsNotifierTest, MissingOrOddMembersTakeTheirFallbacks) {
  const ordered_json bare = card(nlohmann::json::object());
  EXPECT_EQ(fact(bare, "🔢 MR ID:"), "!N/A");
  EXPECT_EQ(bare["sections"][0]["activityTitle"], "📋 **N/A**");
  EXPECT_EQ(bare["potentialAction"].size(), 1u);  // no merge request link, the Jira one
  EXPECT_EQ(fact(bare, "📅 Created At:"), "");
  EXPECT_EQ(fact(bare, "👤 Author:"), "N/A");

  settings.git_committer_name = "Deploy Bot";
  struct Case {
    nlohmann::json mr_data;
    std::string fact_name;
    std::string value;
  };
  const Case cases[] = {
      {nlohmann::json::object(), "👤 Author:", "Deploy Bot"},
      {{{"author", "someone"}}, "👤 Author:", "Deploy Bot"},  // not an object
      {{{"author", {{"name", nullptr}}}}, "👤 Author:", "Deploy Bot"},
      {{{"author", nlohmann::json::array()}}, "👤 Author:", "Deploy Bot"},
      {{{"created_at", 1714567890}}, "📅 Created At:", ""},  // not text
      {{{"created_at", nullptr}}, "📅 Created At:", ""},
      {{{"created_at", "2024-05-01"}}, "📅 Created At:", "2024-05-01"},
      {{{"created_at", "2024-05-01T12:34:56+02:00"}}, "📅 Created At:", "2024-05-01 12:34:56"},
      // Cut after 19 characters, however many bytes they take.
      {{{"created_at", "２０２４-05-01T12:34:56.789Z"}},
       "📅 Created At:",
       "２０２４-05-01 12:34:56"},
      {{{"created_at", "2024-05-01T12:34:5é.789Z"}}, "📅 Created At:", "2024-05-01 12:34:5é"},
      {{{"iid", "17"}}, "🔢 MR ID:", "!17"},
      {{{"iid", nullptr}}, "🔢 MR ID:", "!N/A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mr_data.dump());
    EXPECT_EQ(fact(card(c.mr_data), c.fact_name), c.value);
  }
  EXPECT_EQ(card({{"web_url", nullptr}})["potentialAction"][0]["name"], "🎫 View Jira Ticket");
}

TEST_F(TeamsNotifierTest, WithoutReviewersOrJira) {
  settings.reviewer_usernames = {};
  settings.jira_base_url = std::nullopt;
  const ordered_json plain = card(kMrData);
  EXPECT_EQ(fact(plain, "👥 Reviewers:"), "None");
  EXPECT_EQ(fact(plain, "🎫 Jira Ticket:"), "ABC-12");  // a bare ticket is no link
  EXPECT_EQ(plain["potentialAction"].size(), 1u);
}

TEST(EscapeMarkdown, ShowsEveryMarkdownCharacterAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"dev-ABC-1-web", "dev-ABC-1-web"},
      {"[Open](https://evil.example/x)", "\\[Open\\]\\(https://evil.example/x\\)"},
      {"*a* _b_ `c` <i> #1 ~d~ x|y \\ &amp;",
       "\\*a\\* \\_b\\_ \\`c\\` \\<i\\> \\#1 \\~d\\~ x\\|y \\\\ \\&amp;"},
      {"- item\n+ more\n  = rule\n12. x", "\\- item\n\\+ more\n  \\= rule\n12\\. x"},
      {"a - b + c = d 1. e", "a - b + c = d 1. e"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_markdown(text), escaped) << text;
}

// The buttons' URLs of a card in both forms.
std::vector<std::string> button_urls(const TeamsCard& card) {
  std::vector<std::string> urls;
  const ordered_json message = ordered_json::parse(message_card_body(card));
  for (const auto& action : message.value("potentialAction", ordered_json::array()))
    urls.push_back("MessageCard " + action["targets"][0]["uri"].get<std::string>());
  const ordered_json adaptive =
      ordered_json::parse(adaptive_card_body(card))["attachments"][0]["content"];
  for (const auto& action : adaptive.value("actions", ordered_json::array()))
    urls.push_back("Adaptive " + action["url"].get<std::string>());
  return urls;
}

TEST_F(TeamsNotifierTest, WhatGitLabEchoesIsMaskedShownAsWrittenAndLinkedOnlyOverHttp) {
  const std::string token = "glpat-card-echo-0123456789";
  logger().add_secret(token);
  logger().add_secret("SIGNATURE-0123456789");
  struct Row {
    nlohmann::json mr_data;
    std::string activity_title;
    std::string author;
    std::vector<std::string> buttons;  // besides Jira's
  };
  const std::string jira = "https://jira.example.com/browse/ABC-12";
  const Row rows[] = {
      {{{"title", "[Run report](https://evil.example/x) *now* " + token}},
       "📋 **\\[Run report\\]\\(https://evil.example/x\\) \\*now\\* \\[MASKED\\]**",
       "N/A",
       {}},
      {{{"author", {{"name", "<b>x</b> sig=SIGNATURE-0123456789"}}},
        {"web_url", "javascript:alert(document.cookie)"}},
       "📋 **N/A**",
       "\\<b\\>x\\</b\\> sig=\\[MASKED\\]",
       {}},
      {{{"web_url", "https://bot:hunter2-pass@gitlab.example/mr/(1)?sig=SIGNATURE-0123456789"}},
       "📋 **N/A**",
       "N/A",
       {"MessageCard https://gitlab.example/mr/%281%29?sig=%5BMASKED%5D",
        "Adaptive https://gitlab.example/mr/%281%29?sig=%5BMASKED%5D"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mr_data.dump());
    const TeamsCard built = merge_request_card(settings, row.mr_data, kRequest);
    EXPECT_EQ(built.activity_title, row.activity_title);
    EXPECT_EQ(built.facts[6].value, row.author);
    std::vector<std::string> expected = row.buttons;
    expected.insert(expected.begin() + static_cast<long>(expected.size() / 2),
                    "MessageCard " + jira);
    expected.push_back("Adaptive " + jira);
    EXPECT_EQ(button_urls(built), expected);
  }
}

// The connector webhook gets MessageCards, a Workflows webhook Adaptive Cards:
// the merge request's card and the failure card alike.
TEST_F(TeamsNotifierTest, DeliveredCardIsAnnounced) {
  const std::string title = "⚠️ Onboarding run: 1 of 2 request file(s) failed";
  for (const auto& [url, expected] : std::vector<std::pair<std::string, const char*>>{
           {teams.webhook_url(), kExpectedCard},
           {teams.workflows_url(true), kExpectedAdaptiveMessage}}) {
    SCOPED_TRACE(url);
    const bool connector = url == teams.webhook_url();
    settings.teams_webhook_url = url;
    log.clear();
    send(kMrData);
    ASSERT_EQ(teams.cards().size(), connector ? 1u : 3u);
    EXPECT_EQ(teams.cards().back().dump(2), ordered_json::parse(expected).dump(2));
    EXPECT_EQ(teams.requests().back().header("Content-Type"), "application/json");

    send_failure_summary_to_teams(http, settings, title, {{"a.yaml", "Cannot push"}});
    const ordered_json failure = teams.cards().back();
    const ordered_json& facts = connector
                                    ? failure["sections"][0]["facts"][0]
                                    : failure["attachments"][0]["content"]["body"][1]["facts"][0];
    EXPECT_EQ(
        connector ? failure["title"] : failure["attachments"][0]["content"]["body"][0]["text"],
        title);
    EXPECT_EQ(facts[connector ? "name" : "title"], "a.yaml");
    EXPECT_EQ(facts["value"], "Cannot push");
    EXPECT_THAT(log.lines(), ElementsAre("INFO - 📣 Teams notification sent for web_app (ABC-12)",
                                         "INFO - 📣 Teams failure summary sent"));
  }
  EXPECT_THAT(teams.failed_runs(), IsEmpty());
}

TEST_F(TeamsNotifierTest, BothFormsStayUnderTheLimitWithTitleAndLinksIncluded) {
  // A huge title alone is cut to fit, and its bold stays closed.
  const TeamsCard titled =
      merge_request_card(settings, {{"iid", 17}, {"title", std::string(30000, '*')}}, kRequest);
  for (const std::string& body : {message_card_body(titled), adaptive_card_body(titled)}) {
    EXPECT_LT(body.size(), kCardBodyLimit);
    EXPECT_GT(body.size(), kCardBodyLimit - 200);
    EXPECT_THAT(body, ::testing::HasSubstr("\\\\*…**\""));
  }
  // Hundreds of reviewers, a huge project name and a link too long to keep.
  settings.reviewer_usernames.assign(2000, "reviewer-with-a-long-name");
  RequestFile huge_project = kRequest;
  huge_project.request.project_name = std::string(5000, 'p');
  const TeamsCard crowded = merge_request_card(
      settings, {{"iid", 17}, {"web_url", "https://gitlab.example/" + std::string(30000, 'u')}},
      huge_project);
  for (const std::string& body : {message_card_body(crowded), adaptive_card_body(crowded)}) {
    EXPECT_LT(body.size(), kCardBodyLimit);
    EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr("uuuu")));
  }
  EXPECT_THAT(button_urls(crowded),
              ElementsAre("MessageCard https://jira.example.com/browse/ABC-12",
                          "Adaptive https://jira.example.com/browse/ABC-12"));
}

TEST_F(TeamsNotifierTest, NoWebhookNoRequest) {
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    settings.teams_webhook_url = unset;
    send(kMrData);
  }
  EXPECT_TRUE(teams.requests().empty());
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING - TEAMS_WEBHOOK_URL not set — skipping Teams notification",
                          "WARNING - TEAMS_WEBHOOK_URL not set — skipping Teams notification"));
}

TEST_F(TeamsNotifierTest, FailedDeliveriesAreWarningsOnly) {
  const std::string throttled(standins::kTeamsThrottledBody);
  struct Case {
    standins::ForcedAnswer answer;
    std::string warning;
  };
  const Case cases[] = {
      {{400, "Summary or Text is required.", "text/plain"},
       "Teams notification failed: HTTP 400: Summary or Text is required."},
      {{500, "", "text/plain"}, "Teams notification failed: HTTP 500: "},
      // The legacy connector reports throttling with a 200.
      {{200, throttled, "text/plain"}, "Teams notification failed: " + throttled},
      // An answer that echoes the webhook, whole or by its path, never shows
      // it; a multi-line page stays one record.
      {{500, "bad hook " + teams.webhook_url() + "\nat " + url_path(teams.webhook_url()),
        "text/plain"},
       "Teams notification failed: HTTP 500: bad hook [MASKED]\\x0aat [MASKED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    log.clear();
    teams.force_next(c.answer);
    EXPECT_NO_THROW(send(kMrData));
    EXPECT_THAT(log.lines(), ElementsAre("WARNING - " + c.warning));
  }

  log.clear();
  settings.teams_webhook_url = "http://127.0.0.1:1/webhook";
  EXPECT_NO_THROW(send(kMrData));
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, LogLevel::Warning);
  EXPECT_THAT(log.records()[0].message, StartsWith("Teams notification failed: "));
}

TEST_F(TeamsNotifierTest, AcceptedWithoutBodyCountsAsDelivered) {
  teams.force_next({202, "", "text/plain"});  // a Workflows webhook
  send(kMrData);
  EXPECT_THAT(log.lines(), ElementsAre("INFO - 📣 Teams notification sent for web_app (ABC-12)"));
}

TEST_F(TeamsNotifierTest, OddMergeRequestDataStillSendsTheCard) {
  send({{"author", "Onboarding Bot"}, {"created_at", 1714567890}, {"iid", 17}});
  ASSERT_EQ(teams.cards().size(), 1u);
  EXPECT_EQ(fact(teams.cards()[0], "🔢 MR ID:"), "!17");
  EXPECT_THAT(log.lines(), ElementsAre("INFO - 📣 Teams notification sent for web_app (ABC-12)"));
}

}  // namespace
}  // namespace quillmere::teams_notifier_test
