// The overlay bar and its device menu.
export default {
  paused: 'Paused',
  extend: 'Extend',
  pause: 'Pause',
  resume: 'Resume',
  stop: 'Stop recording',
  vu_mic: 'Microphone level',
  vu_system: 'System audio level',
  mic_lost: 'The microphone disconnected — your voice is not being recorded. Click to pick another one',
  mic_blocked:
    'The microphone is blocked (antivirus or security policy) — only the other participants are recorded. Click to pick another one',
  sys_lost: 'System audio disconnected — other participants are not being recorded. Click to pick a device',
  silent: 'No sound from the microphone or the system for over a minute. Check your devices',
  menu_mic_title: 'MICROPHONE',
  menu_sys_title: 'SYSTEM AUDIO',
  menu_default: 'default',
  menu_empty: 'No devices found',
  menu_mute: 'Mute microphone',
  menu_unmute: 'Unmute microphone',
  menu_switching: 'Switching…',
  menu_switch_failed: 'Could not switch to “{{device}}” — still recording from “{{previous}}”',
  menu_switch_lost: 'Could not switch to “{{device}}”. The other participants are not being recorded — pick a device',
};
