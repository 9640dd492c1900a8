// Whether the tests run under Wine, which lacks some of what Windows offers (other users and sessions,
// the refusal of a second first pipe instance, change journals). Tests that need those skip there and
// name the reason.
#pragma once

namespace norvex::testing {

bool running_under_wine();

}  // namespace norvex::testing
