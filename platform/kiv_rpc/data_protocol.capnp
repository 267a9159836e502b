# The data protocol between the nodes of a cluster. Every operation names its
# tenant and, where it has a key, the key's partition; every reply carries a
# result code, one of the SDK's KivResult numbers. Keys and values are bytes
# the protocol never interprets.
@0xef3e3313cbe9454e;

$import "/capnp/c++.capnp".namespace("tarn::kiv::rpc::wire");

struct Key {
  partition @0 :UInt32;
  key @1 :Data;
}

struct GetRange {
  key @0 :Key;
  offset @1 :UInt64;
  length @2 :UInt32;
}

struct GetReply {
  result @0 :Int32;
  value @1 :Data;
}

interface DataService {
  # Answered by the event loop itself: the protocol's own round trip.
  ping @0 () -> ();
  put @1 (tenant :UInt64, key :Key, value :Data) -> (result :Int32);
  get @2 (tenant :UInt64, range :GetRange) -> (result :Int32, value :Data);
  delete @3 (tenant :UInt64, key :Key) -> (result :Int32);
  # putTime in seconds since the epoch.
  stat @4 (tenant :UInt64, key :Key) -> (result :Int32, size :UInt64, putTime :Int64);
  batchExist @5 (tenant :UInt64, keys :List(Key)) -> (result :Int32, exists :List(Bool));
  # replies[i] answers ranges[i] when result is 0 (KIV_OK).
  batchGet @6 (tenant :UInt64, ranges :List(GetRange)) -> (result :Int32, replies :List(GetReply));
}
