// The list's header, moving and dragging recordings (spread into "conferences").
export default {
  head: {
    personal: 'Personal',
    more: '{{count}} more',
    fold: 'show less',
  },
  move: {
    button: 'Move',
    all: 'All recordings',
    filter: 'Folder name',
    none: 'Nothing found',
    already: 'Already in this folder',
    done: 'Recordings moved: {{count}}',
    unsent: 'Moved {{moved}} of {{total}}. The rest could not be moved — try again',
    skipped: "Moved {{moved}} of {{total}}. The rest are other people's recordings; moving them takes admin rights",
  },
  drag: {
    one: 'Moving a recording',
    many: 'Moving recordings: {{count}}',
    dropping: 'Moving…',
  },
};
