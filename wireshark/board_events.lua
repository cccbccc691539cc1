-- Wireshark and tshark dissector for the board's queue-event frames.
--
-- Load it for one run:   tshark -X lua_script:board_events.lua -r run.pcap
-- or install it in a Lua plugin folder (tshark -G folders lists them).
--
-- Event frame (multi-byte fields big-endian; offsets from the start of the
-- Ethernet header, the dissector's own offsets are 14 less):
--
--   0              12       14                 48                  112
--   +--------------+--------+------------------+-------------------+----------
--   | dst, src MAC | EthTyp | (not interpreted)| snapshot 8 x 8 B  | event words
--   +--------------+--------+------------------+-------------------+----------
--   snapshot entry k at 48 + 8k: queue size (32) then queue packets (32)
--   event area: n = (end - 112) / 4 words, end = min(wire, captured length)
--
-- Event word:
--
--    31 30 29  27 26        19 18                    0
--   +-----+------+------------+-----------------------+
--   |type |queue |   length   |   time bits 18..0     |   type 01 S, 10 R, 11 D
--   +-----+------+------------+-----------------------+
--
-- Timestamp record (type 00), two words:
--
--   word 1: | 00 | time bits 61..32 (30)                     |
--   word 2: | time bits 31..19 (13) | ignored (19)           |
--
-- The full event time is the latest timestamp record's bits 61..19 plus the
-- event's own 19 bits, so it depends on the frames before: it is rebuilt
-- while the frames are read in order (the first pass) and remembered per
-- frame, as quemon rebuilds it. Events before the capture's first
-- timestamp record carry only their 19 bits. Each event also shows its
-- queue's packet count and size counter after the event, from the frame's
-- snapshot, as quemon prints them.

local board = Proto("board_events", "Board queue events")

local TYPE_NAMES = { [0] = "Timestamp record", [1] = "Store", [2] = "Remove", [3] = "Drop" }
local TYPE_LETTERS = { [1] = "S", [2] = "R", [3] = "D" }

local f = board.fields
f.snap_queue   = ProtoField.uint8("board_events.snapshot.queue", "Queue", base.DEC)
f.snap_size    = ProtoField.uint32("board_events.snapshot.size", "Size counter", base.DEC)
f.snap_packets = ProtoField.uint32("board_events.snapshot.packets", "Packet count", base.DEC)
f.word         = ProtoField.uint32("board_events.word", "Event word", base.HEX)
f.ev_type      = ProtoField.uint32("board_events.event.type", "Type", base.DEC, TYPE_NAMES, 0xC0000000)
f.ev_letter    = ProtoField.string("board_events.event.letter", "Letter")
f.ev_queue     = ProtoField.uint32("board_events.event.queue", "Queue", base.DEC, nil, 0x38000000)
f.ev_length    = ProtoField.uint32("board_events.event.length", "Length", base.DEC, nil, 0x07F80000)
f.ev_timebits  = ProtoField.uint32("board_events.event.time_bits", "Time bits 18..0", base.HEX, nil, 0x0007FFFF)
f.ev_time      = ProtoField.uint64("board_events.event.time", "Event time", base.DEC)
f.ev_early     = ProtoField.bool("board_events.event.early", "Before the first timestamp record")
f.ev_packets   = ProtoField.uint32("board_events.event.packets", "Packet count after the event", base.DEC)
f.ev_size      = ProtoField.uint32("board_events.event.size", "Size counter after the event", base.DEC)
f.ts_high      = ProtoField.uint32("board_events.timestamp.high", "Time bits 61..32", base.HEX, nil, 0x3FFFFFFF)
f.ts_low       = ProtoField.uint32("board_events.timestamp.low", "Time bits 31..19", base.HEX, nil, 0xFFF80000)
f.ts_base      = ProtoField.uint64("board_events.timestamp.base", "Time base", base.DEC)

local ef_short = ProtoExpert.new("board_events.short", "Event frame shorter than its 112-byte snapshot",
                                 expert.group.MALFORMED, expert.severity.WARN)
local ef_cut   = ProtoExpert.new("board_events.cut", "Timestamp record cut off at the end of the frame",
                                 expert.group.MALFORMED, expert.severity.WARN)
board.experts = { ef_short, ef_cut }

-- A string, so that the EtherType is written as quemon's -e takes it.
board.prefs.ethertype = Pref.string("EtherType", "0x9999",
                                    "EtherType of the board's event frames, 0xHHHH (default 0x9999)")

local SNAPSHOT = 48 - 14
local EVENTS = 112 - 14
local QUEUES = 8

-- The time base (bits 61..19, low 19 bits zero) as the first pass leaves
-- it after each frame, and the base each frame starts from.
local running_base
local start_base = {}

function board.init()
    running_base = UInt64(0)
    start_base = {}
end

local function u32(tvb, offset) return tvb(offset, 4):uint() end

function board.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "BOARDEV"
    local root = tree:add(board, tvb(), "Board queue events")
    local wire = tvb:reported_len()
    local captured = tvb:len()
    local last = math.min(wire, captured)
    if last < EVENTS then
        root:add_proto_expert_info(ef_short)
        pinfo.cols.info = "Event frame too short"
        return
    end

    local base
    if pinfo.visited then
        base = start_base[pinfo.number] or UInt64(0)
    else
        base = running_base
        start_base[pinfo.number] = base
    end

    local size, packets = {}, {}
    local snap = root:add(tvb(SNAPSHOT, 8 * QUEUES), "Snapshot of the eight queues")
    for k = 0, QUEUES - 1 do
        local at = SNAPSHOT + 8 * k
        size[k] = u32(tvb, at)
        packets[k] = u32(tvb, at + 4)
        local entry = snap:add(tvb(at, 8), string.format("Queue %d: size %d, packets %d", k, size[k], packets[k]))
        entry:add(f.snap_queue, k):set_generated()
        entry:add(f.snap_size, tvb(at, 4))
        entry:add(f.snap_packets, tvb(at + 4, 4))
    end

    local n = math.floor((last - EVENTS) / 4)
    local events = 0
    local seen_record = not (base == UInt64(0))
    local i = 0
    while i < n do
        local at = EVENTS + 4 * i
        local w = u32(tvb, at)
        local code = bit.rshift(w, 30)
        if code == 0 then
            if i + 1 >= n then
                root:add(f.word, tvb(at, 4)):add_proto_expert_info(ef_cut)
                break
            end
            local w2 = u32(tvb, at + 4)
            local high = bit.band(w, 0x3FFFFFFF)
            local low = bit.band(w2, 0xFFF80000)
            -- bit.band gives a signed 32-bit number; UInt64 wants it unsigned.
            if low < 0 then low = low + 4294967296 end
            base = UInt64(low, high)
            seen_record = true
            local rec = root:add(tvb(at, 8), "Timestamp record, time base " .. tostring(base))
            rec:add(f.ts_high, tvb(at, 4))
            rec:add(f.ts_low, tvb(at + 4, 4))
            rec:add(f.ts_base, base):set_generated()
            i = i + 2
        else
            local queue = bit.band(bit.rshift(w, 27), 7)
            local length = bit.band(bit.rshift(w, 19), 0xFF)
            local bits = bit.band(w, 0x7FFFF)
            -- The counters follow the decoder: a store adds a packet and
            -- twice the length (wrapping at 2^32), a remove takes them off
            -- (never below zero), a drop leaves them.
            if code == 1 then
                size[queue] = (size[queue] + 2 * length) % 4294967296
                packets[queue] = (packets[queue] + 1) % 4294967296
            elseif code == 2 then
                size[queue] = math.max(size[queue] - 2 * length, 0)
                packets[queue] = math.max(packets[queue] - 1, 0)
            end
            local time = base + bits
            local letter = TYPE_LETTERS[code]
            local ev = root:add(tvb(at, 4), string.format("%s queue %d length %d time %s packets %d size %d",
                TYPE_NAMES[code], queue, length, tostring(time), packets[queue], size[queue]))
            ev:add(f.word, tvb(at, 4))
            ev:add(f.ev_type, tvb(at, 4))
            ev:add(f.ev_letter, letter):set_generated()
            ev:add(f.ev_queue, tvb(at, 4))
            ev:add(f.ev_length, tvb(at, 4))
            ev:add(f.ev_timebits, tvb(at, 4))
            ev:add(f.ev_time, time):set_generated()
            if not seen_record then ev:add(f.ev_early, true):set_generated() end
            ev:add(f.ev_packets, packets[queue]):set_generated()
            ev:add(f.ev_size, size[queue]):set_generated()
            events = events + 1
            i = i + 1
        end
    end
    if not pinfo.visited then running_base = base end
    root:append_text(string.format(", %d events", events))
    pinfo.cols.info = string.format("%d queue events", events)
end

-- "0x" and one to four hexadecimal digits, as quemon's -e; nil otherwise.
local function parse_ethertype(text)
    local digits = text:match("^0x(%x%x?%x?%x?)$")
    return digits and tonumber(digits, 16)
end

local registered
local function register()
    local value = parse_ethertype(board.prefs.ethertype)
    if not value then
        report_failure("board_events: EtherType '" .. board.prefs.ethertype ..
                       "' is not 0xHHHH; keeping 0x" .. string.format("%04x", registered or 0x9999))
        value = registered or 0x9999
    end
    local table = DissectorTable.get("ethertype")
    if registered then table:remove(registered, board) end
    registered = value
    table:add(registered, board)
end

function board.prefs_changed() register() end

register()
