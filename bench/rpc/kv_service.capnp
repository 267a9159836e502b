# The shape of the node-to-node data protocol: keyed gets and puts, each
# answered with a result code.
@0xc80033c00b82b4ef;

$import "/capnp/c++.capnp".namespace("tarn::kiv::rpc");

interface KvService {
  echo @0 () -> ();
  get @1 (key :Data, length :UInt32) -> (result :Int32, payload :Data);
  put @2 (key :Data, payload :Data) -> (result :Int32);
}
