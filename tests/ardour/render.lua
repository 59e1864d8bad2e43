-- Renders one stereo WAV through one plug-in on a stereo track of a fresh
-- Ardour session (Dummy backend), and exports the master bus as float WAV.
--   ardour7-lua render.lua SESSION_DIR INPUT FRAMES OUT_DIR OUT_NAME TYPE ID MODE
-- TYPE is LXVST, VST3 or LV2, ID the plug-in's name (VST 2.x, VST 3) or URI (LV2), MODE
-- "active" or "inactive" (the insert deactivated). Prints RENDERED on success.
local dir, input, frames, outDir, outName, kind, id, mode =
  arg[1], arg[2], tonumber(arg[3]), arg[4], arg[5], arg[6], arg[7], arg[8]
local ticks = 282240000 / 48000  -- superclock ticks per frame at 48 kHz

local function fail(what)
  print("RENDER FAILED: " .. what)
  os.exit(2)
end

-- Where to find VST 2.x modules and VST 3 bundles: before the engine starts.
ARDOUR.config():set_plugin_path_lxvst(os.getenv("MORVEK_VST_DIR"))
ARDOUR.config():set_plugin_path_vst3(os.getenv("MORVEK_VST3_DIR"))
AudioEngine:set_backend("None (Dummy)", "", "")
if not create_session(dir, "render", 48000) then fail("create_session") end

-- Plug-ins can only be listed or made once the engine runs.
local track = Session:new_audio_track(2, 2, nil, 1, "Track", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true):front()
local plugin = ARDOUR.LuaAPI.new_plugin(Session, id, ARDOUR.PluginType[kind], "")
if plugin:isnil() then fail("no " .. kind .. " plug-in " .. id) end
if track:add_processor_by_index(plugin, 0, nil, true) ~= 0 then fail("add_processor_by_index") end
if mode == "inactive" then plugin:deactivate() end
print("insert " .. plugin:to_insert():plugin(0):name() .. " active=" .. tostring(plugin:active()))
Session:save_state("", false, false, false, false, false)
close_session()

-- This Ardour cannot import a file without its interface: write the file
-- into the saved session as two sources, a region on the track's playlist and
-- the session range, then load the session again.
local path = dir .. "/render.ardour"
local file = assert(io.open(path))
local xml = file:read("a")
file:close()
local length = ("a%d@a0"):format(frames * ticks)
local function region(rid, whole)
  return ('<Region name="input" start="a0" length="%s" whole-file="%d" id="%s" type="audio" '
    .. 'fade-in-active="0" fade-out-active="0" envelope-active="0" scale-amplitude="1" channels="2" '
    .. 'source-0="910000001" source-1="910000002" master-source-0="910000001" '
    .. 'master-source-1="910000002"/>'):format(length, whole, rid)
end
local function replace(pattern, make)
  local count
  xml, count = xml:gsub(pattern, make, 1)
  if count ~= 1 then fail("session file has no " .. pattern) end
end
replace("<Sources/>", function()
  return ('<Sources><Source name="%s" type="audio" flags="" id="910000001" channel="0"/>'
    .. '<Source name="%s" type="audio" flags="" id="910000002" channel="1"/></Sources>'):format(input, input)
end)
replace("<Regions/>", function() return "<Regions>" .. region("910000003", 1) .. "</Regions>" end)
replace('(<Playlist [^>]-name="Track" type="audio"[^>]-)/>',
        function(head) return head .. ">" .. region("910000004", 0) .. "</Playlist>" end)
replace("<Locations/>", function()
  return ('<Locations><Location id="910000005" name="session" start="a0" end="a%d" '
    .. 'flags="IsSessionRange" locked="0" timestamp="0"/></Locations>'):format(frames * ticks)
end)
file = assert(io.open(path, "w"))
file:write(xml)
file:close()

if not load_session(dir, "render") then fail("load_session") end
if Session:route_by_name("Track"):to_track():playlist():n_regions() ~= 1 then fail("the region did not load") end
local export = Session:simple_export()
if not export:set_preset("7d0c6a52-31f4-4f0e-9a57-3c61b2a4e8d1") then fail("the float export preset") end
export:set_folder(outDir)
export:set_name(outName)
export:set_range(0, frames)
if not export:run_export() then fail("export") end
close_session()
print("RENDERED " .. outDir .. "/" .. outName .. ".wav")
