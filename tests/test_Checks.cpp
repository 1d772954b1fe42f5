// The named argument checks: what each lets pass and what it refuses, with its message.
#include "base/Checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace velmora {
namespace {

using testing::StopText;

// Infinity and NaN are in the tables because they split the checks: CheckPositive accepts infinity
// while CheckPositiveFinite refuses it, and NaN is refused by all seven value checks.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using ValueCheck = void (*)(const char*, const char*, double);

// One table drives all the checks that take a double. A passing value must leave the stop text
// empty, and a refused one must give the whole message. For CheckWhole and 2.5 that is "Error! f:
// x is 2.5, but it must be a whole number.\n".
TEST(Checks, ValuesPassOrStopNamingTheRoutineTheArgumentAndTheRule) {
  struct Case {
    const char* name;
    ValueCheck check;
    std::vector<double> pass;
    std::vector<double> fail;
    const char* rule;
  };
  // The rows sit on the edges of each rule: 1e-300 is positive without any tolerance, and -0.0
  // compares equal to 0, so it fails "positive" but passes "not negative".
  const std::vector<Case> cases = {
      {"finite", CheckFinite, {0.0, -1e300, 2.5}, {kInf, -kInf, kNaN}, "finite"},
      {"not NaN", CheckNotNaN, {0.0, kInf, -kInf}, {kNaN}, "a number"},
      {"positive", CheckPositive, {1e-300, 3.0, kInf}, {0.0, -0.0, -1.0, -kInf, kNaN}, "positive"},
      {"positive finite",
       CheckPositiveFinite,
       {1e-300, 3.0},
       {0.0, -1.0, kInf, kNaN},
       "positive and finite"},
      {"not negative finite",
       CheckNonNegativeFinite,
       {0.0, -0.0, 2.0},
       {-1e-300, kInf, kNaN},
       "finite and not negative"},
      {"probability",
       CheckProbability,
       {0.0, 0.5, 1.0},
       {-0.1, 1.5, kNaN, kInf},
       "between 0 and 1"},
      {"whole", CheckWhole, {0.0, -3.0, 1e15}, {2.5, kInf, kNaN}, "a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (double v : c.pass) EXPECT_EQ(StopText([&] { c.check("f", "x", v); }), "") << v;
    for (double v : c.fail) {
      // The longest value here prints in a few characters, such as "-1e-300", so 32 bytes leave
      // room. The expected text uses %g, so the message must show the value in that form too.
      char value[32];
      std::snprintf(value, sizeof value, "%g", v);
      EXPECT_EQ(StopText([&] { c.check("f", "x", v); }),
                std::string("Error! f: x is ") + value + ", but it must be " + c.rule + ".\n");
    }
  }
}

TEST(Checks, CountsIndicesAndShapes) {
  // The sides differ, so a check that swapped rows and columns would let 3 x 2 pass and fail here.
  // The lambdas hold m by reference, so it has to outlive the table.
  const DoubleMat m(2, 3);
  struct Case {
    const char* name;
    std::function<void()> check;
    std::string text;  // "" passes
  };
  // CheckIndex takes the size as its last argument, while the message names the largest index:
  // size 3 allows 0 to 2, so 2 passes and 3 stops.
  const std::vector<Case> cases = {
      {"at least", [] { CheckAtLeast("f", "n", 0, 0); }, ""},
      {"below the least", [] { CheckAtLeast("f", "n", -1, 0); },
       "Error! f: n is -1, but it must be at least 0.\n"},
      {"index", [] { CheckIndex("f", "i", 2, 3); }, ""},
      {"index past the end", [] { CheckIndex("f", "i", 3, 3); },
       "Error! f: i is 3, but it must be from 0 to 2.\n"},
      {"negative index", [] { CheckIndex("f", "i", -1, 3); },
       "Error! f: i is -1, but it must be from 0 to 2.\n"},
      {"size", [] { CheckSize("f", "v", 4, 4); }, ""},
      {"other size", [] { CheckSize("f", "v", 3, 4); },
       "Error! f: v has 3 entries, but it must have 4.\n"},
      {"shape", [&] { CheckShape("f", "M", m, 2, 3); }, ""},
      {"other shape", [&] { CheckShape("f", "M", m, 3, 2); },
       "Error! f: M is 2 x 3, but it must be 3 x 2.\n"},
      {"not square", [&] { CheckSquare("f", "M", m); },
       "Error! f: M is 2 x 3, but it must be square.\n"},
      {"square", [] { CheckSquare("f", "M", DoubleMat(2, 2)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StopText(c.check), c.text);
  }
}

}  // namespace
}  // namespace velmora
