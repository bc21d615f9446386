// The list's header, moving and dragging recordings (spread into "conferences").
export default {
  head: {
    personal: 'Личное',
    more: 'ещё {{count}}',
    fold: 'свернуть',
  },
  move: {
    button: 'Переместить',
    all: 'Все записи',
    filter: 'Название папки',
    none: 'Ничего не найдено',
    already: 'Уже в этой папке',
    done: 'Перемещено записей: {{count}}',
    unsent: 'Перемещено {{moved}} из {{total}}. Остальные не удалось перенести — повторите',
    skipped: 'Перемещено {{moved}} из {{total}}. Остальные — чужие записи, нужны права администратора',
  },
  drag: {
    one: 'Перенос записи',
    many: 'Перенос записей: {{count}}',
    dropping: 'Переносим…',
  },
};
