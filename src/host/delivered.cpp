#include "delivered.h"

namespace morvek::host {

namespace {

// What this process has delivered, unless counted elsewhere.
Delivered ownDelivered;
Delivered* deliveredTo = &ownDelivered;

}  // namespace

Delivered& delivered()
{
    return *deliveredTo;
}

void countDeliveredIn(Delivered* d)
{
    deliveredTo = d ? d : &ownDelivered;
}

}  // namespace morvek::host
