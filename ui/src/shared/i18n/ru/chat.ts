// The AI chat tab of a recording.
export default {};
