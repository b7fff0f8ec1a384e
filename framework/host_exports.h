// The function tables the plug-in calls the host through: the system
// interface of every object, the operations of IO objects, session locks,
// the root and the task manager, and the trace export. Each function checks
// its arguments, asks the fault injector where the operation can be made to
// fail, and hands the call to the parts of the host the object belongs to.
//
// The tables are constant and live as long as the process.
#pragma once

#include "framework/host.h"
#include "host/host_object.h"

namespace framework {

const HostSystemInterface* SystemTable();
const HostIoMethods* IoTable();
const HostLockMethods* LockTable();
const HostRootMethods* RootTable();
const HostTaskManagerMethods* TaskManagerTable();

// The trace export sends a line to the host that owns the object named, or
// to the newest host when it names none (or one no host knows). Hosts join
// when they are made and leave before they go.
void JoinTraceHosts(Host::Impl* host);
void LeaveTraceHosts(Host::Impl* host);

}  // namespace framework
