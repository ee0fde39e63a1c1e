#include <gtest/gtest.h>

#include "libs/docstore/docstoredata/status.h"
#include "libs/docstore/orvaneclient/error.h"
#include "libs/docstore/orvaneclient/options.h"

namespace orvaneclient {
namespace {

TEST(ErrorTest, TextNamesTheOperationAndKeepsTheStatusReachable) {
  base::Error status =
      docstoredata::NewStatusError(docstoredata::Code::kAlreadyExists, "document already exists");
  base::Error err = NewError("Commit", status);
  EXPECT_EQ(err.Message(),
            "operation 'orvaneclient.Commit' failed: rpc error: code = AlreadyExists desc = "
            "document already exists");
  EXPECT_EQ(base::As<Error>(err)->Op, "orvaneclient.Commit");
  EXPECT_EQ(docstoredata::CodeOf(err), docstoredata::Code::kAlreadyExists);
}

TEST(NewClientTest, Failures) {
  auto failing = WithConnector(
      [](const base::Context&, const std::string&) -> base::Result<std::shared_ptr<Client>> {
        return base::New("database unreachable");
      });
  struct Case {
    std::string store_id;
    std::vector<ClientOption> options;
    std::string want;
  } cases[] = {
      {"", {failing}, "operation 'orvaneclient.NewClient' failed: required store ID is empty"},
      {"s1",
       {},
       "operation 'orvaneclient.NewClient' failed: unsupported authentication type: <nil>"},
      {"s1",
       {WithSSOAuth(nullptr)},
       "operation 'orvaneclient.NewClient' failed: sso token provider is nil"},
      {"s1", {failing}, "operation 'orvaneclient.NewClient' failed: database unreachable"},
  };
  for (const Case& c : cases) {
    auto got = NewClient(base::Background(), c.store_id, c.options);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace orvaneclient
