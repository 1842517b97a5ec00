// The plug-in entry of the token extension.
#include "ovra/extension/ovra_token.h"
#include "platform/ctk/plugin.h"

ZORV_CTK_PLUGIN("com.velkor.Helmsway.OvraToken.OvraExtension", QV::OvraTokenDriver)
