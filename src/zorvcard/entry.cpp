// The plug-in's one C entry: the token host loads lib/zorvcard.so and asks
// it for the driver of the agent's token.
#include "platform/ctk/plugin.h"
#include "zorvcard/token_driver.h"

ZORV_CTK_PLUGIN("com.velkor.zorv.zorvagent.token", zorv::zorvcard::TokenDriver)
