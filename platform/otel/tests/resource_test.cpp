/*
 * Checks how a resource, the attributes that describe a service, is put together from the SDK's
 * own values, the environment and what the caller supplies. Table tests cover merging two
 * resources and parsing the attribute text. The later tests set the two OTEL variables through
 * ScopedEnv and look at the detected result. Wherever both sides have a key, the updating side
 * wins, and a service name variable beats the same key in the attribute list.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include "platform/otel/resource.h"
#include "test_helpers.h"

namespace platform::otel {
namespace {

using platform::otel::testing::ErrorCapture;
using platform::otel::testing::ScopedEnv;

constexpr const char* OldSchemaURL = "https://opentelemetry.io/schemas/1.40.0";
// Also the URL that the detected default resource must report; a service resource needs the same
// one to merge with it.
constexpr const char* CurrentSchemaURL = "https://opentelemetry.io/schemas/1.24.0";

struct MergeCase {
  const char* name;
  Resource base;
  Resource updating;
  // Expected: either the merged resource or the error text.
  std::optional<Resource> merged;
  std::string error;
};

// Attributes are combined with the updating side winning. A schema URL on one side is kept, equal
// URLs are kept, and two different ones are an error that names the base's URL first.
TEST(ResourceMerge, FollowsTheUnionAndSchemaUrlRules) {
  const Attributes sdk = {{"service.name", "unknown_service:x"}, {"telemetry.sdk.language", "cpp"}};
  const Attributes own = {{"service.name", "svc"}, {"service.version", "1.2"}};
  // The order is part of the expectation: keys of the base come first with their values replaced
  // in place, and new keys follow.
  const Attributes both = {
      {"service.name", "svc"}, {"telemetry.sdk.language", "cpp"}, {"service.version", "1.2"}};
  const std::vector<MergeCase> cases = {
      {"no schema URLs", Resource(sdk), Resource(own), Resource(both), ""},
      {"only the base has one", Resource(sdk, CurrentSchemaURL), Resource(own),
       Resource(both, CurrentSchemaURL), ""},
      {"only the updating side has one", Resource(sdk), Resource(own, CurrentSchemaURL),
       Resource(both, CurrentSchemaURL), ""},
      {"the same on both sides", Resource(sdk, CurrentSchemaURL), Resource(own, CurrentSchemaURL),
       Resource(both, CurrentSchemaURL), ""},
      {"different URLs", Resource(sdk, OldSchemaURL), Resource(own, CurrentSchemaURL), std::nullopt,
       "conflicting Schema URL: https://opentelemetry.io/schemas/1.40.0 and "
       "https://opentelemetry.io/schemas/1.24.0"},
      {"different URLs the other way", Resource(own, CurrentSchemaURL), Resource(sdk, OldSchemaURL),
       std::nullopt,
       "conflicting Schema URL: https://opentelemetry.io/schemas/1.24.0 and "
       "https://opentelemetry.io/schemas/1.40.0"},
      {"empty base", Resource(), Resource(own, CurrentSchemaURL), Resource(own, CurrentSchemaURL),
       ""},
      {"empty updating side", Resource(sdk, OldSchemaURL), Resource(), Resource(sdk, OldSchemaURL),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = Merge(c.base, c.updating);
    // Exactly one of the two expectations applies, chosen by whether the row has a merged
    // resource.
    if (c.merged) {
      ASSERT_TRUE(merged) << merged.error().message;
      EXPECT_EQ(merged->Attrs(), c.merged->Attrs());
      EXPECT_EQ(merged->SchemaUrl(), c.merged->SchemaUrl());
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message, c.error);
    }
  }
}

TEST(ResourceMerge, ConstructorKeepsKeysUniqueWithTheLastValue) {
  // The second a replaces the value in the first slot instead of moving to the end, so the result
  // is a=3, b=2.
  Resource r({{"a", 1}, {"b", 2}, {"a", 3}});
  ASSERT_EQ(r.Attrs().size(), 2u);
  EXPECT_EQ(r.Attrs()[0], KeyValue("a", 3));
  EXPECT_EQ(r.Attrs()[1], KeyValue("b", 2));
}

struct ParseCase {
  const char* text;
  std::optional<Attributes> expected;  // nothing: rejected
};

// Values are split at the first equals sign and then percent-decoded, so a%2Cb%3Dc gives a,b=c and
// a plus sign stays a plus sign. A repeated key keeps its last value. A member without a key or
// equals sign, or with a broken escape, rejects the whole text.
TEST(ResourceAttributes, ParsesAndPercentDecodesOrRejectsTheWholeText) {
  const std::vector<ParseCase> cases = {
      {"", Attributes{}},
      {"a=b,c=d", Attributes{{"a", "b"}, {"c", "d"}}},
      {" a = b , c=d ", Attributes{{"a", "b"}, {"c", "d"}}},
      {"k=hello%20world", Attributes{{"k", "hello world"}}},
      {"k=a%2Cb%3Dc", Attributes{{"k", "a,b=c"}}},
      {"k=100%25", Attributes{{"k", "100%"}}},
      {"k=a+b", Attributes{{"k", "a+b"}}},
      {"k=a=b", Attributes{{"k", "a=b"}}},
      {"k=", Attributes{{"k", ""}}},
      {"a=1,,b=2,", Attributes{{"a", "1"}, {"b", "2"}}},
      {"a=1,a=2", Attributes{{"a", "2"}}},
      {"deployment.environment=prod%C3%A9", Attributes{{"deployment.environment", "prod\xC3\xA9"}}},
      {"novalue", std::nullopt},
      {"a=1,novalue", std::nullopt},
      {"=v", std::nullopt},
      {" =v", std::nullopt},
      {"k=%zz", std::nullopt},
      {"k=%2", std::nullopt},
      {"k=abc%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseResourceAttributes(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(DefaultResource, NamesTheServiceTheSdkAndTheSemconvSchema) {
  // Both variables are unset first, because a value from the surrounding shell would change the
  // name and the attribute count.
  ScopedEnv env({{"OTEL_SERVICE_NAME", std::nullopt}, {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt}});
  Resource r = DetectDefaultResource();
  EXPECT_EQ(r.SchemaUrl(), CurrentSchemaURL);
  ASSERT_NE(r.Find("service.name"), nullptr);
  // Without a configured name the service is called after the running program, which glibc
  // provides in program_invocation_short_name.
  EXPECT_EQ(*r.Find("service.name"),
            AttributeValue(std::string("unknown_service:") + program_invocation_short_name));
  EXPECT_EQ(*r.Find("telemetry.sdk.name"), AttributeValue("opentelemetry"));
  EXPECT_EQ(*r.Find("telemetry.sdk.language"), AttributeValue("cpp"));
  ASSERT_NE(r.Find("telemetry.sdk.version"), nullptr);
  // The service name plus the three telemetry.sdk attributes, and nothing else.
  EXPECT_EQ(r.Attrs().size(), 4u);
}

TEST(DefaultResource, TakesTheEnvironmentWithServiceNameWinning) {
  ScopedEnv env({{"OTEL_SERVICE_NAME", "from-name-var"},
                 {"OTEL_RESOURCE_ATTRIBUTES",
                  "service.name=from-attrs,team=core%20team,deployment.environment=staging"}});
  Resource r = DetectDefaultResource();
  EXPECT_EQ(*r.Find("service.name"), AttributeValue("from-name-var"));
  EXPECT_EQ(*r.Find("team"), AttributeValue("core team"));
  EXPECT_EQ(*r.Find("deployment.environment"), AttributeValue("staging"));
  EXPECT_EQ(r.SchemaUrl(), CurrentSchemaURL);
}

TEST(DefaultResource, IgnoresAndReportsMalformedResourceAttributes) {
  ErrorCapture errors;
  ScopedEnv env(
      {{"OTEL_SERVICE_NAME", std::nullopt}, {"OTEL_RESOURCE_ATTRIBUTES", "team=core,broken"}});
  Resource r = DetectDefaultResource();
  // team=core is well formed by itself, but it shares the text with a broken member and is dropped
  // along with it. The SDK's own attributes must survive.
  EXPECT_EQ(r.Find("team"), nullptr);
  EXPECT_NE(r.Find("telemetry.sdk.name"), nullptr);
  auto messages = errors.Messages();
  // A single report, which has to name the variable so that an operator can find the mistake.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("OTEL_RESOURCE_ATTRIBUTES"), std::string::npos) << messages[0];
}

TEST(DefaultResource, MergesCleanlyUnderAServiceResourceOfTheSameSchema) {
  ScopedEnv env({{"OTEL_SERVICE_NAME", std::nullopt}, {"OTEL_RESOURCE_ATTRIBUTES", "team=core"}});
  Resource service({{"service.name", "svc"},
                    {"service.version", "1.0"},
                    {"deployment.environment", "production"},
                    {"service.instance.id", "host-1"}},
                   CurrentSchemaURL);
  // The detected resource is the base, so the service's name replaces the unknown_service default
  // while team and the SDK attributes remain.
  auto merged = Merge(DetectDefaultResource(), service);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->SchemaUrl(), CurrentSchemaURL);
  EXPECT_EQ(*merged->Find("service.name"), AttributeValue("svc"));
  EXPECT_EQ(*merged->Find("service.version"), AttributeValue("1.0"));
  EXPECT_EQ(*merged->Find("service.instance.id"), AttributeValue("host-1"));
  EXPECT_EQ(*merged->Find("team"), AttributeValue("core"));
  EXPECT_EQ(*merged->Find("telemetry.sdk.language"), AttributeValue("cpp"));
}

// The default resource is computed on first use and then kept for the life of the process.
TEST(DefaultResource, IsDetectedOnce) {
  // This call has to come before the variable is changed, otherwise the first detection could pick
  // up the new name.
  const Resource& first = DefaultResource();
  ScopedEnv env;
  env.Set("OTEL_SERVICE_NAME", "changed-later");
  // Comparing addresses shows that the same object is returned, not an equal one detected again.
  EXPECT_EQ(&DefaultResource(), &first);
  EXPECT_NE(*DefaultResource().Find("service.name"), AttributeValue("changed-later"));
}

TEST(EnvironmentResource, HasNoSchemaUrl) {
  {
    ScopedEnv env(
        {{"OTEL_SERVICE_NAME", std::nullopt}, {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt}});
    EXPECT_TRUE(EnvironmentResource().Empty());
  }
  ScopedEnv env({{"OTEL_SERVICE_NAME", "svc"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=x,a=b"}});
  Resource r = EnvironmentResource();
  // Environment variables say nothing about a schema. Leaving the URL empty lets this resource
  // merge with one of any schema.
  EXPECT_EQ(r.SchemaUrl(), "");
  EXPECT_EQ(r.Attrs(), (Attributes{{"service.name", "svc"}, {"a", "b"}}));
}

// The environment serves as the base and the given resource as the update, so explicit values win
// and team, set only in the environment, is added.
TEST(ProviderResource, PutsTheEnvironmentUnderTheGivenResource) {
  ScopedEnv env({{"OTEL_SERVICE_NAME", "env-name"},
                 {"OTEL_RESOURCE_ATTRIBUTES", "team=core,service.version=env"}});
  Resource given({{"service.name", "svc"}, {"service.version", "2.0"}}, CurrentSchemaURL);
  Resource r = ProviderResource(given);
  EXPECT_EQ(r.SchemaUrl(), CurrentSchemaURL);
  EXPECT_EQ(*r.Find("service.name"), AttributeValue("svc"));
  EXPECT_EQ(*r.Find("service.version"), AttributeValue("2.0"));
  EXPECT_EQ(*r.Find("team"), AttributeValue("core"));
  // When the caller gives no resource, the cached default is used, so the variables set above need
  // not show up in it.
  EXPECT_EQ(ProviderResource(std::nullopt), DefaultResource());
}

}  // namespace
}  // namespace platform::otel
