#!/usr/bin/env bash
# Runs, in a ThreadSanitizer build, the tests whose code under test starts
# threads or is called from several threads, and fails on any report.
#
#   scripts/tsan.sh BUILD_DIR JOBS
#
# The tests are chosen by a CTest regular expression over GoogleTest suite
# names (below, one group per line). Reports of every process the tests
# start (the test programs, forked children, quzd of the end-to-end tests)
# go to files under BUILD_DIR/tsan-reports: a forked child that ends with
# _exit cannot turn its reports into a failed exit code, so the files are
# what decides. Suppressions, each naming the third-party library it is
# for and why, are in tests/tsan.supp.
set -euo pipefail

build=${1:-build-tsan}
jobs=${2:-$(nproc)}
src=$(cd "$(dirname "$0")/.." && pwd)

suites=(
  # containers, locks, the thread layer, pools
  ListTest Pool ThreadLayer ThreadLayerUninitialised Mutex MutexGuard Cond RwLock RefCounter
  Deadline Serial LockTest
  # the modem line and connectors on it: a scripted modem thread on a pseudo-terminal
  ModemLine ModemDevice ConnectorModem
  # logging, rotation and the periodic lines, written from many threads
  LogTest LogBeforeAlloc LogRotate PeriodicTest
  # I/O and network helpers with reader or peer threads
  Holder HolderTest IoPoll LineReaders PipeIo SendLine Xbreadt Xbwrite XsaveTest TcpConnect
  TcpListener Tls TlsHelpers Domains DomainLimits
  # queue entries, ids, queues and the route log
  Qe QeLock QeHolder Queues QueuesFlush QueueFile Seqno RouteLog RouteLogIds
  # stores (LevelDB runs threads of its own) and SQL profiles with their pools
  Backends/QeStore Backends/DlrStore Backends/KwsessionStore StoreTest SpoolTest StorageQe
  StorageQeInfo Scts TcDriver Profiles Sql Schema
  # message status, correlation and connector state stores; HTTP/JSON
  # services (libcurl transfers, handles shared by the calling threads)
  QeinfoStore Backends/QeinfoBoth KwstoreStore Backends/KwstoreBoth ConnectorState
  Backends/ConnectorStateBoth Service
  # the flood filter, checked by the receiving instances of a connector at once
  Flood
  # replication nodes: worker, NNG receive callbacks and the main thread
  Orvane
  # users: logins and releases from several instances during reloads;
  # database users and batched credits flushed by the main thread
  Users DbUsers
  # routing: decisions on many instance threads while a refresh swaps the lists
  Routing
  # rate counters and throttles, shared by the instances of a connector
  RateThreads
  # the orphan queue, queue maintenance and both reassemblies (the merge worker)
  Maint Admin MergeOut MergeIn
  # delivery-report records, matched on reader threads while the main loop expires them
  Dlr DlrThreads
  # plugin library workers: calls, time-outs, reloads while calls run, stop
  Dll PluginRegistry
  # connector instance threads, readers, listeners, reload parking and shutdown
  ConnectorThreads
  # routing threads and ROUTE instances, routing while intake queues entries
  RoutingThreads
  # relayed (raw) SMPP sessions: a partner's reader answers the client's connection
  StateMachine/SmppRawThroughQuzd
  # the SMPP driver: reader and instance threads of real sessions against node peers,
  # with the instances' serve loops and with the session state machine; sessions
  # relayed by the session proxy through quzd
  SmppPeer StateMachine/SmppPeer StateMachine/SmppProxy
  # an entry handed back by the reader of a session whose bind the centre refused
  StateMachine/SmppRefusedBinds
  # the stop waiting for the answers of the outgoing sessions while their readers record them
  StateMachineAndAnswers/SmppStop
  # stores reopened after failed writes while instance threads write to them
  Centre/SmppDiskFull
  # own-protocol sessions on incoming instance threads, the frame reader with a slow writer
  YrpServer YrpFrames
  # applies of the configuration while sessions log on and other threads read its settings
  ApplyWhileReading
  # the send window: the writer, the peer answering on its own thread, flushes and expiry
  ConnectorSend
  # whole entries through send, cut and retry on the peer's answering thread;
  # a message and its report through intake, send and report matching
  SendCut Loop
  # notifiers, fired by instance, reader and intake threads at once
  NotifyThreads
  # the session state machine (events fed from other threads, the self-pipe) and the session proxy
  Csm CsmStep ConnectorProxy
  # the daemon: control channel, start-up, run modes, end to end
  Control Detach QuzdOptions QuzdTick Backends Config Quzd
)
regex="^($(IFS='|'; echo "${suites[*]}"))\\."

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"

export TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$src/tests/tsan.supp"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -R "$regex") || status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "== $f"
    cat "$f"
  done
  echo "tsan: $(echo "$found" | wc -l) process(es) reported; see above" >&2
  exit 1
fi
exit "$status"
