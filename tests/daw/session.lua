-- One audio run in Ardour's engine, for daw.sh; run by Ardour's Lua tool
-- (<ORBIX_ARDOUR>-lua).
--
-- Starts the Dummy backend with the device "DC -6dBFS (+.5)" (every capture
-- port carries a constant 0.5), makes a session with one audio track whose
-- inputs are the main inputs of the insert, inserts the plug-in named in
-- ORBIX_DAW_PLUGIN (none when empty), gives its sidechain inputs to Ardour's
-- sidechain ports, sets the Gain parameter, records a take while running the
-- phases below, and saves the session for Ardour's export tool.
--
-- Environment: ORBIX_DAW_SESSION_DIR, ORBIX_DAW_SESSION_NAME, ORBIX_DAW_PLUGIN,
-- ORBIX_DAW_TRACK_INPUTS (main channels), ORBIX_DAW_SIDECHAIN (sidechain
-- channels), ORBIX_DAW_GAIN.
--
-- Phases, each measured on the master bus's meter (the highest sample of the
-- phase on each channel, after the track's panner):
--   sidechain  the signal on the sidechain ports alone, routed to the
--              insert's sidechain pins
--   control    the same sidechain ports routed to the insert's main pins,
--              which shows that the signal reaches the insert through them
--   main       the signal on the track's inputs (the insert's main pins)
-- (sidechain and control only where the insert has sidechain pins).
--
-- Prints lines for daw.sh to read:
--   insert <inputs> <outputs>     the channel counts Ardour reports for it
--   insert failed                 Ardour gave no processor for the name
--   phase <name> <left> <right>   master peaks, linear
--   engine running|stopped        after the last phase
--   saved                         the session is on disk
local function env(name)
  local v = os.getenv(name)
  assert(v, name .. " is not set")
  return v
end

local main_n = tonumber(env("ORBIX_DAW_TRACK_INPUTS"))
local sc_n = tonumber(env("ORBIX_DAW_SIDECHAIN"))
local gain = tonumber(env("ORBIX_DAW_GAIN"))
local plugin_name = env("ORBIX_DAW_PLUGIN")
local audio = ARDOUR.DataType("audio")
local no_group = PBD.GroupControlDisposition.NoGroup

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no Dummy backend")
backend:set_device_name("DC -6dBFS (+.5)")
backend:set_sample_rate(48000)
assert(AudioEngine:start(false) == 0, "the engine did not start")

local s = create_session(env("ORBIX_DAW_SESSION_DIR"), env("ORBIX_DAW_SESSION_NAME"), 48000)
assert(s, "no session")

-- No automatic input connections: each phase connects exactly what it feeds.
local track = s:new_audio_track(main_n, 2, nil, 1, "T", ARDOUR.PresentationInfo.max_order,
                                ARDOUR.TrackMode.Normal, false):front()
assert(track, "no track")

local insert = nil
if plugin_name ~= "" then
  local p = ARDOUR.LuaAPI.new_plugin(s, plugin_name, ARDOUR.PluginType.LXVST, "")
  if p:isnil() then
    print("insert failed")
  else
    assert(track:add_processor_by_index(p, 0, nil, true) == 0, "the insert was not added")
    insert = p:to_insert()
    print(string.format("insert %d %d", insert:natural_input_streams():n_audio(),
                        insert:natural_output_streams():n_audio()))
    assert(ARDOUR.LuaAPI.set_processor_param(p, 0, gain), "Gain not set")
    if sc_n > 0 then
      assert(track:add_sidechain(p), "no sidechain")
      local io = insert:sidechain_input()
      while io:n_ports():n_audio() < sc_n do io:add_port("", nil, audio) end
    end
  end
end
local has_sidechain = insert ~= nil and sc_n > 0

-- Input buffers of the insert: the track's channels, then the sidechain ports.
local function map_pins(sidechain_on_main)
  local m = ARDOUR.ChanMapping()
  for k = 0, main_n - 1 do
    if sidechain_on_main then m:set(audio, k, main_n + k) else m:set(audio, k, k) end
  end
  if not sidechain_on_main then
    for k = 0, sc_n - 1 do m:set(audio, main_n + k, main_n + k) end
  end
  insert:set_input_map(0, m)
end

local function connect(io, feed)
  io:disconnect_all(nil)
  if feed then
    for k = 0, io:n_ports():n_audio() - 1 do
      assert(io:audio(k):connect("system:capture_" .. (k + 1)) == 0, "no connection")
    end
  end
end

local master_meter = s:master_out():peak_meter()
local function measure(name)
  ARDOUR.LuaAPI.usleep(200000)   -- connections and pin maps take effect
  master_meter:reset_max()
  ARDOUR.LuaAPI.usleep(300000)
  local peak = {}
  for c = 0, 1 do
    local db = master_meter:meter_level(c, ARDOUR.MeterType.MeterMaxPeak)
    peak[c + 1] = (db == -math.huge) and 0 or 10 ^ (db / 20)
  end
  print(string.format("phase %s %.6f %.6f", name, peak[1], peak[2]))
end

-- Record-armed, the track monitors its inputs live.
track:rec_enable_control():set_value(1, no_group)
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, no_group)
s:maybe_enable_record(false)
s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(300000)

if has_sidechain then
  connect(track:input(), false)
  connect(insert:sidechain_input(), true)
  map_pins(false)
  measure("sidechain")
  map_pins(true)
  measure("control")
  connect(insert:sidechain_input(), false)
  map_pins(false)
end
connect(track:input(), true)
measure("main")

s:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep(300000)
print("engine " .. (AudioEngine:running() and "running" or "stopped"))
-- Saved to play the take back from disk, as the export renders it.
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorAuto, no_group)
track:rec_enable_control():set_value(0, no_group)
ARDOUR.LuaAPI.usleep(100000)   -- controls change in the process thread
s:save_state("", false, false, false, false, false)
print("saved")
close_session()
