export default {
  step: 'Step {{n}} of {{total}}',
  close: 'Close',
  back: 'Back',
  next: 'Next',
  step1: {
    title: 'Record any conversation',
    text: 'The widget offers to record when a call starts — in Zoom, Telemost, SaluteJazz, MTS Link, VK Calls and other video apps.',
    points: ['Or press the record button at any moment', 'Or upload audio and video from disk'],
  },
  step2: {
    title: 'Transcript by speaker',
    text: 'A couple of minutes after recording, the transcript by participant with timecodes is ready.',
    points: [
      'Lines are split by participant',
      'Timecodes lead to the right place in the recording',
      'Export to DOCX, PDF and SRT',
    ],
  },
  step3: {
    title_on: 'AI is on',
    text_on: 'All of this already works for your recordings:',
    title_off: 'Turn on AI for the full experience',
    text_off: 'You get the transcript either way. With AI a recording becomes a finished result:',
    cards: {
      reports: { title: 'Reports', text: 'Minutes, summary, tasks by template' },
      speakers: { title: 'Speakers by name', text: 'AI labels who is speaking' },
      title: { title: 'Recording title', text: 'From what the conversation is about' },
      chat: { title: 'Smart chat', text: 'Answers about the recording with timecodes' },
    },
    terms_prefix: 'By turning on AI you agree to the',
    terms_link: 'AI terms of use',
    start: 'Start',
    without_ai: 'Without AI',
    enable: 'Turn on AI and start',
    enabling: 'Turning on…',
    failed: 'Could not turn on AI. Check your connection and try again.',
  },
  welcome: {
    first: {
      title_prefix: 'Your memory of',
      title_items: [
        ['every', 'call'],
        ['every', 'interview'],
        ['every', 'webinar'],
        ['every', 'note'],
        ['every', 'lecture'],
        ['every', 'meeting'],
        ['every', 'stand-up'],
      ],
      lead: 'Mirekoda Recorder records any conversation, transcribes it and builds a knowledge base you can come back to at any time.',
      cta: 'Record',
      cta_items: ['a call', 'an interview', 'a webinar', 'a note', 'a lecture', 'a meeting', 'a stand-up'],
      upload: 'Upload a file',
      steps: {
        record: {
          title: 'Record',
          text: 'The widget offers to record when a call starts. Or press the button, or upload a file.',
        },
        ask: {
          title: 'Ask',
          text: 'In a couple of minutes the transcript by speaker is ready. Ask about the recording and get answers with timecodes.',
        },
        share: {
          title: 'Collect and share',
          text: 'A report by template, export to DOCX or PDF, access for your team.',
        },
      },
      cards: {
        calls: { title: 'Record any call', text: 'Zoom, Telemost, VK Calls and others — system sound and microphone' },
        transcript: { title: 'Transcript and questions', text: 'Lines by participant and AI answers with timecodes' },
        reports: { title: 'Reports by template', text: 'Minutes, summary and tasks in one click' },
        spaces: { title: 'Workspaces and folders', text: 'Your team’s shared recordings, sorted into folders' },
      },
    },
  },
};
