// One Outlook notes round in a process of its own, for the tests that kill a
// round half-way. Started by spawn, not fork, so no thread of the test runner
// (the loopback identity and Graph services) is copied into it with a lock held.
//
//   outlook_round_child DB DATA NOTES SCOPE SECRETS CA IDENTITY GRAPH
//
// The endpoints are set as the test sets them (its CA, the loopback bases,
// a 20 ms time unit). Prints the round's error; exits 0 when the round ran
// through, 1 when it failed, 2 on bad arguments.
#include <chrono>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>

#include "access/path_policy.h"
#include "db/database.h"
#include "cloud_office/endpoints.h"
#include "lock/secret.h"
#include "sync/outlook_notes/round.h"
#include "sync/outlook_notes/round_context.h"

int main(int argc, char** argv) {
  using namespace quillora;
  using namespace std::chrono_literals;
  if (argc != 9) {
    std::cerr << "usage: outlook_round_child DB DATA NOTES SCOPE SECRETS CA IDENTITY GRAPH\n";
    return 2;
  }
  const std::filesystem::path db_path = argv[1];
  secret::set_secret_dir(argv[5]);
  cloud_office::endpoints::Endpoints e;
  e.ca_file = argv[6];
  e.identity_global = argv[7];
  e.graph_global = argv[8];
  e.graph_time_unit = 20ms;
  e.graph_request_timeout = 10'000ms;
  cloud_office::endpoints::set(e);
  try {
    db::DbState db{std::make_shared<db::ConnectionCell>(db::open(db_path)),
                   std::make_shared<db::ConnectionCell>(db::open_reader(db_path))};
    path_policy::PathPolicy policy(argv[2]);
    policy.set_trusted_root(argv[3]);
    sync::outlook_notes::RoundYield yield{std::stop_token{}};
    if (yield.enter()) {
      std::cerr << "the round was stopped before it began\n";
      return 1;
    }
    const auto result = sync::outlook_notes::run_outlook_sync(argv[3], argv[4], db, policy, false, true, yield);
    if (!result) {
      std::cerr << result.error() << "\n";
      return 1;
    }
  } catch (const std::exception& ex) {
    std::cerr << ex.what() << "\n";
    return 1;
  }
  return 0;
}
