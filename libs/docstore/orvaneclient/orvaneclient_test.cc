/*
 * Checks two things about failures. NewError must prefix the operation with "orvaneclient." while
 * the wrapped status code stays reachable. NewClient's failures that happen before any connection
 * must all carry the operation "orvaneclient.NewClient" and a message of the form "operation
 * '<op>' failed: <cause>".
 */
#include <gtest/gtest.h>

#include "libs/docstore/docstoredata/status.h"
#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/options.h"

namespace orvaneclient {
namespace {

TEST(ErrorTest, TextNamesTheOperationAndKeepsTheStatusReachable) {
  base::Error status =
      docstoredata::NewStatusError(docstoredata::Code::kAlreadyExists, "document already exists");
  // Only "Commit" is passed; the package prefix comes from NewError.
  base::Error err = NewError("Commit", status);
  EXPECT_EQ(err.Message(),
            "operation 'orvaneclient.Commit' failed: rpc error: code = AlreadyExists desc = "
            "document already exists");
  EXPECT_EQ(base::As<Error>(err)->Op, "orvaneclient.Commit");
  // CodeOf reaches the status through the wrapper.
  EXPECT_EQ(docstoredata::CodeOf(err), docstoredata::Code::kAlreadyExists);
}

TEST(NewClientTest, FailuresBeforeAnyConnection) {
  auto failing = WithConnector(
      [](const base::Context&, const std::string&) -> base::Result<std::shared_ptr<Client>> {
        return base::New("database unreachable");
      });
  bool applied = false;
  // This option only records that it ran. It sits in the empty-id case, ahead of the failing
  // connector.
  ClientOption noticed = [&applied](ClientSettings&) { applied = true; };
  // Port 1 of the loopback address: nothing may be reached before these failures.
  auto uri = WithOrvaneURI("bolt://127.0.0.1:1");
  struct Case {
    std::string store_id;
    std::vector<ClientOption> options;
    std::string want;
  } cases[] = {
      {"", {noticed, failing}, "required store ID is empty"},
      {"s1", {failing}, "database unreachable"},
      {"s1", {uri}, "unsupported authentication type: <nil>"},
      {"s1", {uri, WithSSOAuth(nullptr)}, "sso token provider is nil"},
      // A later option overrides an earlier one for the same field.
      {"s1", {uri, WithBasicAuth("kiv", "pw"), WithSSOAuth(nullptr)}, "sso token provider is nil"},
      {"s1",
       {WithOrvaneURI("http://127.0.0.1:1"), WithBasicAuth("", "")},
       "failed to create driver: URI scheme http is not supported"},
  };
  // Each case must fail with its cause wrapped in the NewClient prefix and carry the operation
  // "orvaneclient.NewClient".
  for (const Case& c : cases) {
    auto got = NewClient(base::Background(), c.store_id, c.options);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), "operation 'orvaneclient.NewClient' failed: " + c.want);
    EXPECT_EQ(base::As<Error>(got.error())->Op, "orvaneclient.NewClient");
  }
  // Only the empty-id case holds noticed, so false shows that no option ran for that case.
  EXPECT_FALSE(applied);
}

}  // namespace
}  // namespace orvaneclient
