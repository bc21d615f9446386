// The list's header, moving and dragging recordings (spread into "conferences").
export default {};
